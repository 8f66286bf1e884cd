// The History tab: rows restored from and saved to the history file, and "Delete" and
// "Delete All" on real files, including files that are no longer what the row found.
#include "archivefixture.h"
#include "sandbox.h"
#include "testfiles.h"

#include "immutablefile.h"

#include "dialogs.h"
#include "history/quarantine.h"
#include "mainwindow.h"
#include "windowaccess.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QLoggingCategory>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>
#include <QTableWidget>
#include <QToolTip>
#include <QtTest>

#include <memory>
#include <sys/stat.h>

namespace {

// Files are matched by digest, so a test that needs several distinct threats appends a number to
// this text and must register the MD5 of each variant as well.
const QByteArray kThreat = QByteArrayLiteral("history window test threat 5d0b9a");
const QByteArray kClean = QByteArrayLiteral("clean content");

using TestFiles::exists;
using TestFiles::md5;
using TestFiles::readAll;
using TestFiles::writeFile;

// A copied snapshot of one table row, so a comparison does not hold pointers to items that the
// window may since have deleted.
struct Row
{
    QString name;
    QString path;
    Qt::CheckState state;
};

// A missing text cell reads as an empty string. A missing check box item reads as
// PartiallyChecked, which equals neither state the tests expect and so shows up in a comparison.
QList<Row> tableRows(const QTableWidget *table)
{
    QList<Row> rows;
    for (int r = 0; r < table->rowCount(); ++r) {
        const QTableWidgetItem *select = table->item(r, 0);
        rows.append({table->item(r, 1) ? table->item(r, 1)->text() : QString(),
                     table->item(r, 2) ? table->item(r, 2)->text() : QString(),
                     select ? select->checkState() : Qt::PartiallyChecked});
    }
    return rows;
}

// The debug lines of the history's log category while it lives.
class HistoryLog
{
public:
    // The collected lines are static and shared by all instances, so they are cleared here before
    // the handler goes in. Only one HistoryLog should live at a time: a second one would empty the
    // list of the first.
    HistoryLog()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("brevald.history.debug=true"));
        s_lines.clear();
        m_previous = qInstallMessageHandler(collect);
    }
    // The earlier handler is put back, but the filter rules are reset to none rather than to what
    // they were before the constructor ran.
    ~HistoryLog()
    {
        qInstallMessageHandler(m_previous);
        QLoggingCategory::setFilterRules(QString());
    }
    // The lines that start with prefix, in order.
    QStringList lines(const QString &prefix) const
    {
        QStringList found;
        for (const QString &line : qAsConst(s_lines)) {
            if (line.startsWith(prefix))
                found << line;
        }
        return found;
    }

private:
    // Static because qInstallMessageHandler takes a plain function pointer. Messages of other
    // types or categories are dropped, not passed on to m_previous, so they do not show while a
    // HistoryLog lives.
    static void collect(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (type == QtDebugMsg && qstrcmp(context.category, "brevald.history") == 0)
            s_lines << text;
    }
    static QStringList s_lines;
    QtMessageHandler m_previous = nullptr;
};
QStringList HistoryLog::s_lines;

class HistoryFixture
{
public:
    // Unreadable puts plain text in place of the signature database before the window starts.
    enum Database { Readable, Unreadable };

    // The files must be in place before the MainWindow is constructed, because the tests look at
    // what it restored at start. A null history writes no file at all, whereas an empty but
    // non-null one would write an empty file.
    explicit HistoryFixture(const QByteArray &history = QByteArray(), Database database = Readable)
    {
        if (!history.isNull())
            writeFile(historyFile(), history);
        if (database == Unreadable)
            writeFile(sandbox.appDir() + QStringLiteral("/config/signature.db"), "not a database");
        window = std::make_unique<MainWindow>();
        table = window->findChild<QTableWidget *>(QStringLiteral("tableWidget"));
        // With an unreadable database no threat is registered and threatKnown stays false, so
        // tests that rely on kThreat being known check the flag first.
        if (database == Readable)
            threatKnown = MainWindowTestAccess::addThreat(*window, md5(kThreat));
        // Recording starts after the window is built, and whatever is already collected is thrown
        // away, so each test counts only the messages caused by its own steps.
        Dialogs::setRecording(true);
        Dialogs::takeMessages();
    }
    // The body runs before the members are destroyed, so recording is already off when the window
    // goes.
    ~HistoryFixture() { Dialogs::setRecording(false); }

    QString historyFile() const { return sandbox.appDir() + QStringLiteral("/config/data.txt"); }
    // Ends in a slash, so file names are appended to it directly.
    QString files() const { return sandbox.root() + QStringLiteral("/found/"); }
    // Takes the object name of an existing button: pushButton_4 is "Delete" and pushButton_3 is
    // "Delete All". The clicked signal is emitted within the call, so directly connected slots are
    // done when it returns and the tests can check the result at once.
    void click(const char *button) { window->findChild<QPushButton *>(QLatin1String(button))->click(); }
    // The window on screen with its History tab in front, as a person looks at the table.
    bool showHistoryTab()
    {
        window->show();
        // False when the window does not get on screen in time. Callers wrap this in QVERIFY,
        // since cell geometry and tooltips mean nothing for a window that is not shown.
        if (!QTest::qWaitForWindowExposed(window.get()))
            return false;
        auto *tabs = window->findChild<QTabWidget *>(QStringLiteral("tabWidget"));
        // The tab is found by asking which page contains the table, so the order of the tabs can
        // change without touching the tests.
        for (int i = 0; i < tabs->count(); ++i) {
            if (tabs->widget(i)->isAncestorOf(table))
                tabs->setCurrentIndex(i);
        }
        return true;
    }
    // Appends a ticked row by writing straight into the widget. The column layout is the one all
    // tests rely on: check box in 0, threat name in 1, path in 2.
    void addRow(const QString &name, const QString &path)
    {
        const int r = table->rowCount();
        table->insertRow(r);
        auto *select = new QTableWidgetItem;
        select->setCheckState(Qt::Checked);
        table->setItem(r, 0, select);
        table->setItem(r, 1, new QTableWidgetItem(name));
        table->setItem(r, 2, new QTableWidgetItem(path));
    }

    // Declared before window so that it is built first and destroyed last: the window reads from
    // and writes to the sandbox's folders for as long as it lives.
    Sandbox sandbox;
    std::unique_ptr<MainWindow> window;
    QTableWidget *table = nullptr;
    bool threatKnown = false;
};

} // namespace

// Qt Test runs the private slots in the order declared here. A slot ending in _data is not a test
// itself but supplies the rows for the slot of the same name. Each test sets up its own sandbox
// and window, so no rows or files carry over between tests or data rows.
class TestHistoryWindow : public QObject
{
    Q_OBJECT

private slots:
    void restoredRowsComeBackTicked();
    void deletion_data();
    void deletion();
    void rowWhoseFileChanged_data();
    void rowWhoseFileChanged();
    void unreadableDatabaseKeepsRows_data();
    void unreadableDatabaseKeepsRows();
    void foundThroughLinkDeletedAtRealPlace_data();
    void foundInArchiveGoesToQuarantineWhole_data();
    void foundInArchiveGoesToQuarantineWhole();
    void foundThroughLinkDeletedAtRealPlace();
    void ownFileThatIsNoRegularFile_data();
    void ownFileThatIsNoRegularFile();
    void tableShowsWholePathsAndNewRows();
    void cellsTellTheirWholeText_data();
    void cellsTellTheirWholeText();
    void findOfARecordedThreatAddsNoRow_data();
    void findOfARecordedThreatAddsNoRow();
    void failedSaveToldOnce();
    void keptRowsMessageScreenshot();
};

void TestHistoryWindow::restoredRowsComeBackTicked()
{
    // Each line holds name, path and tick, separated by "$@". The second row is saved as unticked
    // and the third has an empty name and a path with the UTF-8 bytes of é, which must come back
    // as one character.
    HistoryFixture f("A$@C:/t/a.exe$@1\nB$@C:/t/b.dll$@0\n$@/t/\xc3\xa9.exe$@1\n");
    QVERIFY(f.table);
    const QList<Row> rows = tableRows(f.table);
    QCOMPARE(rows.size(), 3);
    QCOMPARE(rows.at(0).name, QStringLiteral("A"));
    QCOMPARE(rows.at(1).path, QStringLiteral("C:/t/b.dll"));
    QCOMPARE(rows.at(2).name, QString());
    QCOMPARE(rows.at(2).path, QStringLiteral("/t/\u00e9.exe"));
    // Row B was saved with 0 and still has to come back ticked: the saved tick is not used when
    // restoring.
    for (int r = 0; r < 3; ++r) {
        QCOMPARE(rows.at(r).state, Qt::Checked);
        QCOMPARE(f.table->item(r, 0)->text(), QString());
        QVERIFY(f.table->item(r, 0)->flags() & Qt::ItemIsUserCheckable);
    }

    // The saved state is that of the check box at the time of saving.
    f.table->item(1, 0)->setCheckState(Qt::Unchecked);
    MainWindowTestAccess::saveThreats(*f.window);
    // After the restore all three rows were ticked, and row 1 was then unticked, so the flags
    // written are 1, 0, 1. That happens to be the starting file again, byte for byte, including
    // the empty name and the é.
    QCOMPARE(readAll(f.historyFile()), QByteArray("A$@C:/t/a.exe$@1\nB$@C:/t/b.dll$@0\n$@/t/\xc3\xa9.exe$@1\n"));
}

void TestHistoryWindow::deletion_data()
{
    QTest::addColumn<QString>("ticks"); // one letter per row: x ticked, - unticked
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("remaining"); // indices of the rows (and files) that stay
    // What "Delete All" logs of its walk: the check state of each row it looks at, up to the
    // first ticked one.
    QTest::addColumn<QStringList>("walk");

    // Neighbouring ticked rows catch a walk that loses its place. Once row 1 is removed, the old
    // row 2 becomes row 1, and a forward walk that goes on to index 2 would skip it.
    QTest::newRow("Delete three ticked in a row")
        << QStringLiteral("-xxx-") << QStringLiteral("pushButton_4") << QStringLiteral("04") << QStringList();
    QTest::newRow("Delete ticked between unticked")
        << QStringLiteral("x-x-x") << QStringLiteral("pushButton_4") << QStringLiteral("13") << QStringList();
    QTest::newRow("Delete all ticked") << QStringLiteral("xxx") << QStringLiteral("pushButton_4") << QString()
                                       << QStringList();
    QTest::newRow("Delete none ticked") << QStringLiteral("---") << QStringLiteral("pushButton_4")
                                        << QStringLiteral("012") << QStringList();
    // One tick anywhere is enough for "Delete All" to take every row, the unticked ones included,
    // so nothing remains. The walk stops at row 2, and row 3 is never logged.
    QTest::newRow("Delete All one ticked")
        << QStringLiteral("--x-") << QStringLiteral("pushButton_3") << QString()
        << QStringList {QStringLiteral("Delete All: row 0 not ticked"), QStringLiteral("Delete All: row 1 not ticked"),
                        QStringLiteral("Delete All: row 2 ticked")};
    // Without any tick "Delete All" deletes nothing, and it has to look at all three rows to find
    // that out.
    QTest::newRow("Delete All none ticked")
        << QStringLiteral("---") << QStringLiteral("pushButton_3") << QStringLiteral("012")
        << QStringList {QStringLiteral("Delete All: row 0 not ticked"), QStringLiteral("Delete All: row 1 not ticked"),
                        QStringLiteral("Delete All: row 2 not ticked")};
}

void TestHistoryWindow::deletion()
{
    QFETCH(QString, ticks);
    QFETCH(QString, button);
    QFETCH(QString, remaining);
    QFETCH(QStringList, walk);

    HistoryFixture f;
    QVERIFY(f.threatKnown);
    QStringList paths;
    // The check boxes are set from the letters in ticks, so "x-x-x" gives five rows with 0, 2 and
    // 4 ticked.
    for (int i = 0; i < ticks.size(); ++i) {
        // Distinct content per row, each a signature: every file really is a threat.
        const QByteArray content = kThreat + QByteArray::number(i);
        paths << f.files() + QStringLiteral("t%1.exe").arg(i);
        QVERIFY(writeFile(paths.last(), content));
        QVERIFY(MainWindowTestAccess::addThreat(*f.window, md5(content)));
        f.window->findChild<QTableWidget *>()->insertRow(i);
        auto *select = new QTableWidgetItem;
        select->setCheckState(ticks.at(i) == QLatin1Char('x') ? Qt::Checked : Qt::Unchecked);
        f.table->setItem(i, 0, select);
        f.table->setItem(i, 1, new QTableWidgetItem(QStringLiteral("T%1").arg(i)));
        f.table->setItem(i, 2, new QTableWidgetItem(paths.last()));
    }

    {
        // The block limits the log's life to the click, and the earlier message handler is back
        // for the rest of the test. The "Delete" button logs no line with this prefix, so its
        // cases expect an empty list.
        const HistoryLog log;
        f.click(button.toLatin1().constData());
        QCOMPARE(log.lines(QStringLiteral("Delete All:")), walk);
    }

    QByteArray expectedFile;
    const QList<Row> rows = tableRows(f.table);
    QCOMPARE(rows.size(), remaining.size());
    for (int k = 0; k < remaining.size(); ++k) {
        // Each remaining row is a single digit, which limits a case to ten rows. The k-th row left
        // in the table must be original row i: for "x-x-x" the table rows 0 and 1 are T1 and T3.
        const int i = remaining.at(k).digitValue();
        QCOMPARE(rows.at(k).name, QStringLiteral("T%1").arg(i));
        QCOMPARE(rows.at(k).path, paths.at(i));
        // The history file is expected to hold just the rows left, in table order, each with its
        // original tick. For "x-x-x" that is T1 and T3, both ending in 0.
        expectedFile += QStringLiteral("T%1$@%2$@%3\n")
                            .arg(i)
                            .arg(paths.at(i))
                            .arg(ticks.at(i) == QLatin1Char('x') ? 1 : 0)
                            .toUtf8();
    }
    // File and row go together: a file may exist afterwards exactly when its row's index is listed
    // in remaining.
    for (int i = 0; i < paths.size(); ++i)
        QCOMPARE(exists(paths.at(i)), remaining.contains(QString::number(i)));
    QCOMPARE(readAll(f.historyFile()), expectedFile);
    // When no row is left the expected content is empty, so the file's existence is checked on its
    // own: the history is saved as an empty file, not removed.
    QVERIFY(QFile::exists(f.historyFile()));
    QCOMPARE(Dialogs::takeMessages(), QStringList());
}

void TestHistoryWindow::rowWhoseFileChanged_data()
{
    QTest::addColumn<QString>("now");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("keptBecause"); // empty: the row goes

    const QString link = QStringLiteral("symbolic link");
    // Both buttons go through the same five states of the file, which makes ten cases.
    for (const char *button : {"pushButton_4", "pushButton_3"}) {
        const QString b = QLatin1String(button);
        QTest::addRow("gone, %s", button) << QStringLiteral("gone") << b << QString();
        // The file at the row's path no longer has a listed digest. The row goes, but the file
        // must stay, which the test checks by its content.
        QTest::addRow("clean file, %s", button) << QStringLiteral("clean") << b << QString();
        QTest::addRow("link to a threat, %s", button) << QStringLiteral("link") << b << link;
        // Here the last part of the path is a regular file and only the folder above it is a link.
        // That has to be refused just like a link at the path itself.
        QTest::addRow("folder link, %s", button) << QStringLiteral("folderlink") << b << link;
        QTest::addRow("no right to delete, %s", button)
            << QStringLiteral("immutable") << b << QStringLiteral("no right to delete");
    }
}

void TestHistoryWindow::rowWhoseFileChanged()
{
    QFETCH(QString, now);
    QFETCH(QString, button);
    QFETCH(QString, keptBecause);

    HistoryFixture f;
    QVERIFY(f.threatKnown);
    const QString rowPath = f.files() + QStringLiteral("dl/found.exe");
    const QString target = f.files() + QStringLiteral("keep/found.exe");
    // A real threat lies at the target in every case, so a deletion that follows a link would
    // really remove it and be noticed. The state "gone" has no branch below: nothing is created at
    // rowPath.
    QVERIFY(writeFile(target, kThreat));
    // Declared out here so that the mark outlasts the click and the checks. Being declared after
    // f, it is also destroyed before the sandbox is.
    std::unique_ptr<ImmutableFile> locked;
    if (now == QLatin1String("clean")) {
        QVERIFY(writeFile(rowPath, kClean));
    } else if (now == QLatin1String("link")) {
        QVERIFY(QDir().mkpath(f.files() + QStringLiteral("dl")));
        QVERIFY(QFile::link(target, rowPath));
    } else if (now == QLatin1String("folderlink")) {
        // The folder dl must not exist yet, since it is itself the link. The path dl/found.exe
        // then resolves to keep/found.exe.
        QVERIFY(QFile::link(f.files() + QStringLiteral("keep"), f.files() + QStringLiteral("dl")));
    } else if (now == QLatin1String("immutable")) {
        // The file has to be written before the folder is marked, because an immutable folder
        // takes no new entries.
        QVERIFY(writeFile(rowPath, kThreat));
        // Root may delete anything except from a folder marked immutable.
        locked = std::make_unique<ImmutableFile>(f.files() + QStringLiteral("dl"));
        if (!locked->isSet())
            QSKIP("the file system cannot mark a folder immutable");
    }
    f.addRow(QStringLiteral("Found"), rowPath);

    f.click(button.toLatin1().constData());

    const QStringList told = Dialogs::takeMessages();
    // Whatever the row's path led to, the file in keep must be untouched.
    QCOMPARE(readAll(target), kThreat);
    if (now == QLatin1String("clean"))
        QCOMPARE(readAll(rowPath), kClean);
    if (now == QLatin1String("link"))
        QVERIFY(QFileInfo(rowPath).isSymLink());
    // An empty reason means the row goes silently: the table is empty, the history is saved with
    // no rows, and no message is shown.
    if (keptBecause.isEmpty()) {
        QCOMPARE(f.table->rowCount(), 0);
        QCOMPARE(QFileInfo(f.historyFile()).size(), qint64(0));
        QCOMPARE(told, QStringList());
        return;
    }
    // The row stays, as it was, and one message after the operation says why.
    QCOMPARE(f.table->rowCount(), 1);
    QCOMPARE(f.table->item(0, 2)->text(), rowPath);
    QCOMPARE(readAll(f.historyFile()), QStringLiteral("Found$@%1$@1\n").arg(rowPath).toUtf8());
    QCOMPARE(told.size(), 1);
    QVERIFY2(told.first().startsWith(QLatin1String("1 threat was not deleted")), qPrintable(told.first()));
    QVERIFY2(told.first().contains(keptBecause), qPrintable(told.first()));
    if (now == QLatin1String("immutable"))
        QCOMPARE(readAll(rowPath), kThreat);
}

void TestHistoryWindow::unreadableDatabaseKeepsRows_data()
{
    QTest::addColumn<QString>("button");
    QTest::newRow("Delete") << QStringLiteral("pushButton_4");
    QTest::newRow("Delete All") << QStringLiteral("pushButton_3");
}

void TestHistoryWindow::unreadableDatabaseKeepsRows()
{
    QFETCH(QString, button);
    // The database cannot be read here, so threatKnown is false by design and is not checked.
    HistoryFixture f(QByteArray(), HistoryFixture::Unreadable);
    const QStringList paths {f.files() + QStringLiteral("a.exe"), f.files() + QStringLiteral("b.exe")};
    for (const QString &path : paths) {
        QVERIFY(writeFile(path, kThreat));
        f.addRow(QStringLiteral("T"), path);
    }

    f.click(button.toLatin1().constData());

    // Nothing could be judged: that is no "no longer a threat".
    QCOMPARE(f.table->rowCount(), 2);
    for (const QString &path : paths)
        QCOMPARE(readAll(path), kThreat);
    const QStringList told = Dialogs::takeMessages();
    // Two rows were kept for the same reason, yet there is one message, with the count and the
    // plural in it.
    QCOMPARE(told.size(), 1);
    QVERIFY2(told.first().startsWith(QLatin1String("2 threats were not deleted")), qPrintable(told.first()));
    QVERIFY2(told.first().contains(QLatin1String("signature database could not be read")), qPrintable(told.first()));
}

void TestHistoryWindow::foundThroughLinkDeletedAtRealPlace_data()
{
    QTest::addColumn<QString>("through");
    QTest::newRow("folder scan of a linked folder") << QStringLiteral("folder link");
    QTest::newRow("folder scan of a folder holding a link") << QStringLiteral("file link in a folder");
    QTest::newRow("file scan of a link") << QStringLiteral("file link");
}

void TestHistoryWindow::foundThroughLinkDeletedAtRealPlace()
{
    QFETCH(QString, through);
    HistoryFixture f;
    QVERIFY(f.threatKnown);
    // The links below that point at the file are named x-link.exe, so the path in the table tells
    // whether the row names the link or the real file.
    const QString real = f.files() + QStringLiteral("real/x.exe");
    QVERIFY(writeFile(real, kThreat));
    if (through == QLatin1String("folder link")) {
        QVERIFY(QFile::link(f.files() + QStringLiteral("real"), f.files() + QStringLiteral("linked")));
        MainWindowTestAccess::scanFolder(*f.window, f.files() + QStringLiteral("linked"));
    } else if (through == QLatin1String("file link in a folder")) {
        QVERIFY(QDir().mkpath(f.files() + QStringLiteral("walked")));
        QVERIFY(QFile::link(real, f.files() + QStringLiteral("walked/x-link.exe")));
        MainWindowTestAccess::scanFolder(*f.window, f.files() + QStringLiteral("walked"));
    } else {
        QVERIFY(QFile::link(real, f.files() + QStringLiteral("x-link.exe")));
        MainWindowTestAccess::scanFile(*f.window, f.files() + QStringLiteral("x-link.exe"));
    }
    QCOMPARE(f.table->rowCount(), 1);
    // The row records the resolved place, not the link the scan came through. This is what lets
    // "Delete" work below: a row whose path leads through a link is kept with a message, as
    // rowWhoseFileChanged shows.
    QCOMPARE(f.table->item(0, 2)->text(), real);

    f.click("pushButton_4");

    QVERIFY(!exists(real));
    QCOMPARE(f.table->rowCount(), 0);
    QCOMPARE(Dialogs::takeMessages(), QStringList());
}

void TestHistoryWindow::foundInArchiveGoesToQuarantineWhole_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("zip") << QStringLiteral("zip");
    QTest::newRow("zip inside a tar.gz") << QStringLiteral("nested");
}

// The row of a find among an archive's members names the archive: Delete takes the whole
// archive into the quarantine (its own digest is no threat), and it comes back byte for byte.
void TestHistoryWindow::foundInArchiveGoesToQuarantineWhole()
{
    QFETCH(QString, kind);
    HistoryFixture f;
    QVERIFY(f.threatKnown);
    // One clean member and one threat, so the single row expected below also shows that the clean
    // member adds none.
    const ArchiveFixture::Entries members {ArchiveFixture::file("readme.txt", kClean),
                                           ArchiveFixture::file("setup.exe", kThreat)};
    const QString archive
        = f.files() + (kind == QLatin1String("zip") ? QStringLiteral("report.zip") : QStringLiteral("bundle.tar.gz"));
    QVERIFY(QDir().mkpath(f.files()));
    if (kind == QLatin1String("zip")) {
        QVERIFY(ArchiveFixture::write(archive, {"zip"}, members));
    } else {
        // The nested case wraps the same zip in a tar.gz, so the threat lies two archives deep.
        // The folder was created above because the archives are written there.
        const QByteArray zip = ArchiveFixture::bytes({"zip"}, members, f.files());
        QVERIFY(!zip.isEmpty());
        QVERIFY(ArchiveFixture::write(archive, {"pax", "gzip"}, {ArchiveFixture::file("inner.zip", zip)}));
    }
    const QByteArray before = readAll(archive);

    MainWindowTestAccess::scanFolder(*f.window, f.files());
    QCOMPARE(f.table->rowCount(), 1);
    QCOMPARE(f.table->item(0, 2)->text(), archive);
    // The name ends with the member's path inside the archive. Levels of nesting are joined with
    // "//", as in inner.zip//setup.exe.
    QVERIFY2(f.table->item(0, 1)->text().endsWith(kind == QLatin1String("zip")
                                                      ? QStringLiteral("(in setup.exe)")
                                                      : QStringLiteral("(in inner.zip//setup.exe)")),
             qPrintable(f.table->item(0, 1)->text()));

    f.click("pushButton_4");

    QCOMPARE(Dialogs::takeMessages(), QStringList());
    QVERIFY(!exists(archive));
    QCOMPARE(f.table->rowCount(), 0);
    // A second store opened on the same application folder, so it sees what the window's "Delete"
    // put into the quarantine.
    Quarantine::Store store(f.sandbox.appDir());
    const auto listed = store.list();
    QCOMPARE(int(listed.items.size()), 1);
    QString error;
    // Restoring puts the archive back at the path it was taken from, where the next line compares
    // it with the bytes read before the scan.
    QVERIFY2(store.restore(listed.items.front().id, QString(), nullptr, &error), qPrintable(error));
    QCOMPARE(readAll(archive), before);
}

void TestHistoryWindow::ownFileThatIsNoRegularFile_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("pipe"); // otherwise a symbolic link to a file of rows
    for (const char *file : {"data.txt", "excludeFolder.txt", "excludeFile.txt"}) {
        QTest::addRow("named pipe as %s", file) << QString::fromLatin1(file) << true;
        QTest::addRow("link as %s", file) << QString::fromLatin1(file) << false;
    }
}

void TestHistoryWindow::ownFileThatIsNoRegularFile()
{
    QFETCH(QString, file);
    QFETCH(bool, pipe);
    // HistoryFixture would build its window at once, but the pipe or link has to be in place
    // before any window starts, so this test uses a bare sandbox.
    Sandbox sandbox;
    const QString path = sandbox.appDir() + QStringLiteral("/config/") + file;
    const QString planted = sandbox.root() + QStringLiteral("/elsewhere/rows.txt");
    // A well-formed history line: if the window followed the link from data.txt, a row named
    // Planted would appear in the table.
    const QByteArray rows("Planted$@/elsewhere/x.exe$@1\n");
    QVERIFY(writeFile(planted, rows));
    // Neither mkfifo nor QFile::link replaces an existing file, so a file already at this path has
    // to go first.
    QFile::remove(path);
    if (pipe)
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else
        QVERIFY(QFile::link(planted, path));

    // A pipe nobody writes to would block the start for ever.
    QElapsedTimer started;
    started.start();
    MainWindow window;
    QVERIFY(started.elapsed() < 10000);
    // The table and both lists must be empty whichever of the three files was replaced, so no
    // content came in through the link.
    QCOMPARE(window.findChild<QTableWidget *>(QStringLiteral("tableWidget"))->rowCount(), 0);
    QCOMPARE(window.findChild<QListWidget *>(QStringLiteral("listWidget"))->count(), 0);
    QCOMPARE(window.findChild<QListWidget *>(QStringLiteral("listWidget_2"))->count(), 0);
    // Starting the window must not write through the link either.
    QCOMPARE(readAll(planted), rows);
}

void TestHistoryWindow::tableShowsWholePathsAndNewRows()
{
    HistoryFixture f;
    QVERIFY(f.showHistoryTab());
    QStringList paths;
    for (int i = 0; i < 40; ++i) {
        paths << f.files() + QStringLiteral("a rather long folder name/and another one/file-%1.exe").arg(i);
        MainWindowTestAccess::appendRow(*f.window, QStringLiteral("T"), paths.last());
    }
    QCoreApplication::processEvents();

    // The path column takes the width the other columns leave.
    const QHeaderView *header = f.table->horizontalHeader();
    QCOMPARE(int(header->sectionResizeMode(2)), int(QHeaderView::Stretch));
    // The right edge of the path column has to meet the edge of the viewport: a column starting at
    // 200 in a viewport of 600 must be 400 wide. The check is retried because the layout settles
    // in the event loop.
    QTRY_COMPARE(header->sectionViewportPosition(2) + header->sectionSize(2), f.table->viewport()->width());
    QCOMPARE(f.table->item(39, 2)->toolTip(), paths.last());
    // The newest row is in view.
    QTRY_VERIFY(f.table->viewport()->rect().contains(f.table->visualItemRect(f.table->item(39, 2)).center()));
}

void TestHistoryWindow::cellsTellTheirWholeText_data()
{
    QTest::addColumn<bool>("restored"); // the row comes from the history file, not from this run

    QTest::newRow("found in this run") << false;
    QTest::newRow("restored at start") << true;
}

// A find in an archive names its member after the threat, more than the name column shows;
// hovering either text cell brings up the whole text, while the cell keeps it as it is.
void TestHistoryWindow::cellsTellTheirWholeText()
{
    QFETCH(bool, restored);

    const QString name = QStringLiteral("EICAR-Test-File (in a/long/member/path/inside/the/archive/setup.exe)");
    const QString path = QStringLiteral("/home/someone/Downloads/a rather long folder name/bundle of tools.zip");
    // The same name and path reach the table in two ways: as a saved history line read at start,
    // or, with no history file, as a row appended after the start.
    HistoryFixture f(restored ? (name + QStringLiteral("$@") + path + QStringLiteral("$@1\n")).toUtf8() : QByteArray());
    if (!restored)
        MainWindowTestAccess::appendRow(*f.window, name, path);
    QVERIFY(f.showHistoryTab());
    QCOMPARE(f.table->rowCount(), 1);

    for (const int column : {1, 2}) {
        const QString whole = column == 1 ? name : path;
        QCOMPARE(f.table->item(0, column)->text(), whole);
        // visualItemRect gives viewport coordinates, so the help event is sent to the viewport,
        // with the matching screen position as its global one. An empty rectangle would mean the
        // cell is not laid out and there is nothing to hover.
        const QRect cell = f.table->visualItemRect(f.table->item(0, column));
        QVERIFY(!cell.isEmpty());
        QHelpEvent hover(QEvent::ToolTip, cell.center(), f.table->viewport()->mapToGlobal(cell.center()));
        QCoreApplication::sendEvent(f.table->viewport(), &hover);
        // The two columns hold different texts, so a tip left over from the name column cannot
        // pass for the one of the path column.
        QTRY_COMPARE(QToolTip::text(), whole);
        QToolTip::hideText();
    }
}

void TestHistoryWindow::findOfARecordedThreatAddsNoRow_data()
{
    QTest::addColumn<QString>("how"); // what finds the ten files again
    QTest::addColumn<int>("listings"); // how often each file's digest is listed
    QTest::newRow("three folder scans") << "folder" << 1;
    QTest::newRow("folder scan, then each file judged on its own") << "single" << 1;
    QTest::newRow("three folder scans, the history restored between") << "restart" << 1;
    QTest::newRow("digests listed twice: two rows a file, still") << "folder" << 2;
}

void TestHistoryWindow::findOfARecordedThreatAddsNoRow()
{
    QFETCH(QString, how);
    QFETCH(int, listings);
    HistoryFixture f;
    QVERIFY(f.threatKnown);
    // Registers the digest of each of the ten files as many times as listings says. It captures f
    // by reference, so after a restart it works on the new window.
    const auto addSignatures = [&f, listings] {
        for (int i = 0; i < 10; ++i) {
            for (int n = 0; n < listings; ++n)
                MainWindowTestAccess::addSignature(*f.window, md5(kThreat + QByteArray::number(i)));
        }
    };
    QStringList paths;
    for (int i = 0; i < 10; ++i) {
        paths << f.files() + QStringLiteral("t%1.bin").arg(i);
        QVERIFY(writeFile(paths.last(), kThreat + QByteArray::number(i)));
    }
    addSignatures();
    // A file of the same name found for another threat is another row.
    QVERIFY(writeFile(f.files() + QStringLiteral("other.bin"), kThreat));
    f.addRow(QStringLiteral("Another.Name"), paths.first());

    // The first pass is a folder scan in every case. The two passes after it find the same files
    // again and must add no rows.
    for (int scan = 0; scan < 3; ++scan) {
        if (how == QLatin1String("restart") && scan > 0) {
            MainWindowTestAccess::saveThreats(*f.window);
            // The old window is destroyed before the new one is built. A plain assignment would
            // build the new one first, and both would exist on the same files for a moment.
            f.window.reset();
            f.window = std::make_unique<MainWindow>();
            // The old table went with its window, so the pointer is looked up again, and the
            // signatures are registered with the new window before it scans.
            f.table = f.window->findChild<QTableWidget *>(QStringLiteral("tableWidget"));
            QVERIFY(MainWindowTestAccess::addThreat(*f.window, md5(kThreat)));
            addSignatures();
        }
        if (how == QLatin1String("single") && scan > 0) {
            for (const QString &path : qAsConst(paths))
                MainWindowTestAccess::scanFileRtp(*f.window, path);
        } else {
            MainWindowTestAccess::scanFolder(*f.window, f.files());
        }
    }

    const QList<Row> rows = tableRows(f.table);
    // The row added by hand, one row per file and listing, and one for other.bin, whose digest is
    // registered once. That makes 12 rows with one listing and 22 with two.
    QCOMPARE(rows.size(), 1 + 10 * listings + 1);
    QCOMPARE(rows.at(0).name, QStringLiteral("Another.Name"));
    QStringList found;
    // Starts at 1 to leave out the row added by hand. Both lists are sorted before they are
    // compared, so the order in which a scan meets the files does not matter.
    for (int r = 1; r < rows.size(); ++r)
        found << rows.at(r).path;
    QStringList expected;
    for (const QString &path : qAsConst(paths)) {
        for (int n = 0; n < listings; ++n)
            expected << path;
    }
    expected << f.files() + QStringLiteral("other.bin");
    found.sort();
    expected.sort();
    QCOMPARE(found, expected);
    if (how != QLatin1String("single")) {
        // The counter has to match all rows in the table, including the one added by hand. It is
        // not compared where the later passes judge files one by one.
        const auto *counter = f.window->findChild<QLabel *>(QStringLiteral("threat_count"));
        QCOMPARE(counter->text(), QString::number(rows.size()));
    }
}

void TestHistoryWindow::failedSaveToldOnce()
{
    HistoryFixture f;
    // A folder in the file's place: no save can replace it.
    const QString blocker = f.historyFile() + QStringLiteral("/in-the-way");
    // The file has to go first, since a folder of the same name cannot be created while it exists.
    // The file inside then keeps that folder from being empty, so it cannot simply be removed
    // either.
    QFile::remove(f.historyFile());
    QVERIFY(writeFile(blocker, "x"));
    f.addRow(QStringLiteral("T"), f.files() + QStringLiteral("t.exe"));

    MainWindowTestAccess::saveThreats(*f.window);
    const QStringList told = Dialogs::takeMessages();
    QCOMPARE(told.size(), 1);
    QVERIFY2(told.first().contains(QLatin1String("could not be saved")), qPrintable(told.first()));
    // A second failure in a row stays silent, so repeated saves do not bring up the same message
    // again and again.
    MainWindowTestAccess::saveThreats(*f.window);
    QCOMPARE(Dialogs::takeMessages(), QStringList());

    // After a save that went through, the next failure is told again.
    QVERIFY(QFile::remove(blocker) && QDir().rmdir(f.historyFile()));
    MainWindowTestAccess::saveThreats(*f.window);
    QCOMPARE(Dialogs::takeMessages(), QStringList());
    // The save that went through left a regular file at this path, so it is removed before the
    // folder is put back in its place.
    QVERIFY(QFile::remove(f.historyFile()) && writeFile(blocker, "x"));
    MainWindowTestAccess::saveThreats(*f.window);
    QCOMPARE(Dialogs::takeMessages().size(), 1);
}

// Not a check: the picture of the message for the documentation, taken on a real display
// by scripts/screenshot-kept-rows (BREVALD_KEPT_ROWS_PICTURE names the file to write).
void TestHistoryWindow::keptRowsMessageScreenshot()
{
    const QString picture = qEnvironmentVariable("BREVALD_KEPT_ROWS_PICTURE");
    if (picture.isEmpty())
        QSKIP("only takes a screenshot, when BREVALD_KEPT_ROWS_PICTURE names the picture");
    HistoryFixture f;
    QVERIFY(f.threatKnown);
    // The fixture turned recording on. It is turned off again here so that a real message box
    // appears for the picture.
    Dialogs::setRecording(false);
    const QString deleted = f.files() + QStringLiteral("Downloads/setup-crack.exe");
    const QString linked = f.files() + QStringLiteral("Downloads/tools/keygen.exe");
    const QString locked = f.files() + QStringLiteral("shared/readonly/invoice.pdf.exe");
    QVERIFY(writeFile(deleted, kThreat));
    QVERIFY(writeFile(f.files() + QStringLiteral("elsewhere/keygen.exe"), kThreat));
    // Downloads exists already, because the file written first lies in it. The row for keygen.exe
    // leads through this folder link and is therefore kept.
    QVERIFY(QFile::link(f.files() + QStringLiteral("elsewhere"), f.files() + QStringLiteral("Downloads/tools")));
    QVERIFY(writeFile(locked, kThreat));
    ImmutableFile immutable(QFileInfo(locked).absolutePath());
    f.addRow(QStringLiteral("Trojan.Win32.Generic"), deleted);
    f.addRow(QStringLiteral("HackTool.Keygen"), linked);
    // Where the file system cannot mark the folder, this row is left out: the file could be
    // deleted and would give the message no reason to show.
    if (immutable.isSet())
        f.addRow(QStringLiteral("Worm.Autorun"), locked);

    QVERIFY(f.showHistoryTab());
    bool taken = false;
    // The timer has to be started before the click. The message box blocks the click in its own
    // event loop, where the timer then fires, grabs the whole screen and closes the box so that
    // the click can return.
    QTimer::singleShot(2500, f.window.get(), [&] {
        taken = QGuiApplication::primaryScreen()->grabWindow(0).save(picture);
        if (QWidget *box = QApplication::activeModalWidget())
            box->close();
    });
    f.click("pushButton_4");
    // Stays false when the picture could not be saved, or when the click returned before the timer
    // fired, for instance because no message box came up.
    QVERIFY(taken);
}

// The generated main creates a QApplication, which the widgets need. The moc file is included
// below because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestHistoryWindow)
#include "tst_historywindow.moc"
