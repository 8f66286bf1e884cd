// The History tab: rows restored from and saved to the history file, and "Delete" and
// "Delete All" on real files, including files that are no longer what the row found.
#include "sandbox.h"
#include "testfiles.h"

#include "dialogs.h"
#include "mainwindow.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QtTest>

#include <memory>
#include <sys/stat.h>

// Checks how the main window restores, saves and deletes threat rows, working on real files in a
// sandbox. This class reaches the window members that the tests need and that widgets do not
// offer: adding a signature and saving the rows. Most tests build a fixture that starts a window,
// put files and matching rows in place, click a button, then compare the table, the disk, the
// history file and the recorded messages. Order matters at the start: whatever the window is to
// find in its config folder must be there before it is constructed.
class MainWindowTestAccess
{
public:
    // Makes content with this digest a threat, on top of the shipped database (which must be
    // there: signatures are only added to a loaded set).
    static bool addThreat(MainWindow &window, const QString &digest)
    {
        window.ensureSignaturesLoaded();
        window.addSignature(digest);
        // Asks the window itself, so a signature that was not taken up shows as false here and not
        // later as a file that was not deleted.
        return window.signatureMatches(digest) > 0;
    }
    static void saveThreats(MainWindow &window) { window.saveThreatsToFile(); }
};

namespace {

const QByteArray kThreat = QByteArrayLiteral("history window test threat 5d0b9a");
const QByteArray kClean = QByteArrayLiteral("clean content");

using TestFiles::md5;
using TestFiles::writeFile;
using TestFiles::readAll;
using TestFiles::exists;

struct Row
{
    QString name;
    QString path;
    // PartiallyChecked stands for a row without a check box item, a state no test expects.
    Qt::CheckState state;
};

// Copies the table into plain values so that tests can compare rows without null checks. A missing
// name or path item reads as an empty string, the same as an item with empty text.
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

// One sandbox with one running window, built anew for each test row, so no signature, file or
// message carries over. Messages are recorded for as long as the fixture lives.
class HistoryFixture
{
public:
    explicit HistoryFixture(const QByteArray &history = QByteArray())
    {
        // Null and empty differ here: the default argument writes no history file at all, while an
        // empty literal would write an empty one. The write has to come before the window is made,
        // which is when the rows are restored.
        if (!history.isNull())
            writeFile(historyFile(), history);
        window = std::make_unique<MainWindow>();
        table = window->findChild<QTableWidget *>(QStringLiteral("tableWidget"));
        // The result is kept for the test to check, because a failing QVERIFY in here would only
        // leave the constructor and the test would run on.
        threatKnown = MainWindowTestAccess::addThreat(*window, md5(kThreat));
        Dialogs::setRecording(true);
        // Throws away whatever was recorded up to now, so that a later takeMessages() holds only
        // what the test itself caused.
        Dialogs::takeMessages();
    }
    ~HistoryFixture() { Dialogs::setRecording(false); }

    QString historyFile() const { return sandbox.appDir() + QStringLiteral("/config/data.txt"); }
    QString files() const { return sandbox.root() + QStringLiteral("/found/"); }
    void click(const char *button)
    {
        // click() runs the connected slots before it returns, so the outcome can be compared right
        // after. It does nothing on a disabled button.
        window->findChild<QPushButton *>(QLatin1String(button))->click();
    }

    // Declared before the window so that it is destroyed after it: the window never outlives its
    // folder.
    Sandbox sandbox;
    std::unique_ptr<MainWindow> window;
    QTableWidget *table = nullptr;
    bool threatKnown = false;
};

} // namespace

// Qt Test runs each test once per row of the function with the same name plus "_data".
class TestHistoryWindow : public QObject
{
    Q_OBJECT

private slots:
    void restoredRowsComeBackTicked();
    void deletion_data();
    void deletion();
    void rowWhoseFileChanged_data();
    void rowWhoseFileChanged();
    void ownFileThatIsNoRegularFile_data();
    void ownFileThatIsNoRegularFile();
};

void TestHistoryWindow::restoredRowsComeBackTicked()
{
    // The second row is saved as unticked and the third has no name. The two escaped bytes are the
    // UTF-8 form of U+00E9, which the path must show as a single character.
    HistoryFixture f("A$@C:/t/a.exe$@1\nB$@C:/t/b.dll$@0\n$@/t/\xc3\xa9.exe$@1\n");
    QVERIFY(f.table);
    const QList<Row> rows = tableRows(f.table);
    QCOMPARE(rows.size(), 3);
    QCOMPARE(rows.at(0).name, QStringLiteral("A"));
    QCOMPARE(rows.at(1).path, QStringLiteral("C:/t/b.dll"));
    QCOMPARE(rows.at(2).name, QString());
    QCOMPARE(rows.at(2).path, QStringLiteral("/t/\u00e9.exe"));
    for (int r = 0; r < 3; ++r) {
        // Holds for row 1 too, although its saved state is 0: the saved state is not brought back
        // into the check box.
        QCOMPARE(rows.at(r).state, Qt::Checked);
        QCOMPARE(f.table->item(r, 0)->text(), QString());
        QVERIFY(f.table->item(r, 0)->flags() & Qt::ItemIsUserCheckable);
    }

    // The saved state is that of the check box at the time of saving.
    f.table->item(1, 0)->setCheckState(Qt::Unchecked);
    MainWindowTestAccess::saveThreats(*f.window);
    // Equal to the initial file only because row 1 was unticked by hand above. Without that step
    // its line would end in 1.
    QCOMPARE(readAll(f.historyFile()), QByteArray("A$@C:/t/a.exe$@1\nB$@C:/t/b.dll$@0\n$@/t/\xc3\xa9.exe$@1\n"));
}

void TestHistoryWindow::deletion_data()
{
    QTest::addColumn<QString>("ticks");        // one letter per row: x ticked, - unticked
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("remaining");    // indices of the rows (and files) that stay

    // Neighbouring ticks matter because removing row 1 moves row 2 up into its place, so a loop
    // that simply went on to the next index would skip one.
    QTest::newRow("Delete three ticked in a row") << QStringLiteral("-xxx-") << QStringLiteral("pushButton_4")
                                                  << QStringLiteral("04");
    QTest::newRow("Delete ticked between unticked") << QStringLiteral("x-x-x") << QStringLiteral("pushButton_4")
                                                    << QStringLiteral("13");
    QTest::newRow("Delete all ticked") << QStringLiteral("xxx") << QStringLiteral("pushButton_4") << QString();
    QTest::newRow("Delete none ticked") << QStringLiteral("---") << QStringLiteral("pushButton_4")
                                        << QStringLiteral("012");
    // One tick is enough for "Delete All" to take every row, ticked or not. With no tick, as in
    // the next case, it takes none.
    QTest::newRow("Delete All one ticked") << QStringLiteral("--x-") << QStringLiteral("pushButton_3") << QString();
    QTest::newRow("Delete All none ticked") << QStringLiteral("---") << QStringLiteral("pushButton_3")
                                            << QStringLiteral("012");
}

void TestHistoryWindow::deletion()
{
    QFETCH(QString, ticks);
    QFETCH(QString, button);
    QFETCH(QString, remaining);

    HistoryFixture f;
    QVERIFY(f.threatKnown);
    QStringList paths;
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

    f.click(button.toLatin1().constData());

    QByteArray expectedFile;
    const QList<Row> rows = tableRows(f.table);
    QCOMPARE(rows.size(), remaining.size());
    for (int k = 0; k < remaining.size(); ++k) {
        // Position k in the table should hold original row i. For "-xxx-" the remaining "04" means
        // that table row 1 must be T4, with the path of the fifth file.
        const int i = remaining.at(k).digitValue();
        QCOMPARE(rows.at(k).name, QStringLiteral("T%1").arg(i));
        QCOMPARE(rows.at(k).path, paths.at(i));
        // Surviving rows are written with their current tick: after "x-x-x" the file holds T1 and
        // T3, both ending in 0.
        expectedFile += QStringLiteral("T%1$@%2$@%3\n")
                            .arg(i)
                            .arg(paths.at(i))
                            .arg(ticks.at(i) == QLatin1Char('x') ? 1 : 0)
                            .toUtf8();
    }
    // Looks at every file and not just the deleted ones, so a row that goes while its file stays
    // fails, and so does the reverse.
    for (int i = 0; i < paths.size(); ++i)
        QCOMPARE(exists(paths.at(i)), remaining.contains(QString::number(i)));
    QCOMPARE(readAll(f.historyFile()), expectedFile);
    QVERIFY(QFile::exists(f.historyFile()));
    QCOMPARE(Dialogs::takeMessages(), QStringList());
}

void TestHistoryWindow::rowWhoseFileChanged_data()
{
    QTest::addColumn<QString>("now");
    QTest::addColumn<QString>("button");

    for (const char *button : {"pushButton_4", "pushButton_3"}) {
        const QString b = QLatin1String(button);
        QTest::addRow("gone, %s", button) << QStringLiteral("gone") << b;
        QTest::addRow("clean file, %s", button) << QStringLiteral("clean") << b;
        QTest::addRow("link to a threat, %s", button) << QStringLiteral("link") << b;
        QTest::addRow("folder link, %s", button) << QStringLiteral("folderlink") << b;
    }
}

// The row is put in by hand with a path that no longer leads to a threat file of its own. In each
// case the row goes without a message, while the threat in "keep", which both links lead to, must
// survive.
void TestHistoryWindow::rowWhoseFileChanged()
{
    QFETCH(QString, now);
    QFETCH(QString, button);

    HistoryFixture f;
    QVERIFY(f.threatKnown);
    const QString rowPath = f.files() + QStringLiteral("dl/found.exe");
    const QString target = f.files() + QStringLiteral("keep/found.exe");
    QVERIFY(writeFile(target, kThreat));
    if (now == QLatin1String("clean")) {
        QVERIFY(writeFile(rowPath, kClean));
    } else if (now == QLatin1String("link")) {
        // The folder must exist before a link can be made in it. In the "folderlink" case it must
        // not exist, since "dl" itself becomes the link and dl/found.exe then resolves to
        // keep/found.exe.
        QVERIFY(QDir().mkpath(f.files() + QStringLiteral("dl")));
        QVERIFY(QFile::link(target, rowPath));
    } else if (now == QLatin1String("folderlink")) {
        QVERIFY(QFile::link(f.files() + QStringLiteral("keep"), f.files() + QStringLiteral("dl")));
    }
    f.table->insertRow(0);
    auto *select = new QTableWidgetItem;
    select->setCheckState(Qt::Checked);
    f.table->setItem(0, 0, select);
    f.table->setItem(0, 1, new QTableWidgetItem(QStringLiteral("Found")));
    f.table->setItem(0, 2, new QTableWidgetItem(rowPath));

    f.click(button.toLatin1().constData());

    QCOMPARE(f.table->rowCount(), 0);
    QCOMPARE(QFileInfo(f.historyFile()).size(), qint64(0));
    QCOMPARE(Dialogs::takeMessages(), QStringList());
    QCOMPARE(readAll(target), kThreat);
    if (now == QLatin1String("clean"))
        QCOMPARE(readAll(rowPath), kClean);
    // isSymLink() looks at the path itself and not at its target, so this shows that the link was
    // left in place too.
    if (now == QLatin1String("link"))
        QVERIFY(QFileInfo(rowPath).isSymLink());
}

void TestHistoryWindow::ownFileThatIsNoRegularFile_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("pipe");  // otherwise a symbolic link to a file of rows
    for (const char *file : {"data.txt", "excludeFolder.txt", "excludeFile.txt"}) {
        QTest::addRow("named pipe as %s", file) << QString::fromLatin1(file) << true;
        QTest::addRow("link as %s", file) << QString::fromLatin1(file) << false;
    }
}

// Uses a bare sandbox because HistoryFixture starts its window in the constructor, which would
// leave no moment to replace the file first.
void TestHistoryWindow::ownFileThatIsNoRegularFile()
{
    QFETCH(QString, file);
    QFETCH(bool, pipe);
    Sandbox sandbox;
    const QString path = sandbox.appDir() + QStringLiteral("/config/") + file;
    const QString planted = sandbox.root() + QStringLiteral("/elsewhere/rows.txt");
    const QByteArray rows("Planted$@/elsewhere/x.exe$@1\n");
    QVERIFY(writeFile(planted, rows));
    // Neither mkfifo() nor QFile::link() replaces an existing entry. The result is not checked, as
    // there may be nothing to remove.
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
    // The planted line has the form of a valid history row, so following the link from data.txt
    // would show up here as a row count of 1.
    QCOMPARE(window.findChild<QTableWidget *>(QStringLiteral("tableWidget"))->rowCount(), 0);
    QCOMPARE(window.findChild<QListWidget *>(QStringLiteral("listWidget"))->count(), 0);
    QCOMPARE(window.findChild<QListWidget *>(QStringLiteral("listWidget_2"))->count(), 0);
    // The link must not be written through either: the file it points to keeps its bytes.
    QCOMPARE(readAll(planted), rows);
}

QTEST_MAIN(TestHistoryWindow)
#include "tst_history_window.moc"
