// The Exclude tab: additions through the dialogs, removals, what comes back after a restart,
// and what the folder scan then skips.
#include "sandbox.h"
#include "testfiles.h"

#include "dialogs.h"
#include "mainwindow.h"
#include "windowaccess.h"

#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QtTest>

#include <memory>

namespace {

// Content of the files the scan tests write. Its MD5 is entered as a threat, so a file left out of
// the scan result was skipped because of an exclusion, not for want of a match.
const QByteArray kThreat = QByteArrayLiteral("exclude window test threat 41f2");

using TestFiles::md5;
using TestFiles::readAll;
using TestFiles::writeFile;

// Keeps row order and duplicates, so a comparison with it fails on a reordered or merged list too.
QStringList rowsOf(const QListWidget *list)
{
    QStringList rows;
    for (int r = 0; r < list->count(); ++r)
        rows << list->item(r)->text();
    return rows;
}

// The expected bytes of a saved list: every entry in UTF-8 ends with "$@" and a newline, the last
// one included. {"/srv/a", "/srv/b"} gives "/srv/a$@\n/srv/b$@\n", and no entries give an empty
// file.
QByteArray fileOf(const QStringList &entries)
{
    QByteArray bytes;
    for (const QString &entry : entries)
        bytes += entry.toUtf8() + "$@\n";
    return bytes;
}

// One of the two lists of the tab, with everything that belongs to it.
struct ListUnderTest
{
    // Selects the folder list (true) or the file list (false) in all the methods below, so
    // ListUnderTest {!folders} is the other list of the same tab.
    bool folders = true;
    QListWidget *widget(MainWindow &w) const
    {
        return w.findChild<QListWidget *>(folders ? QStringLiteral("listWidget") : QStringLiteral("listWidget_2"));
    }
    // Returns a reference to the window's own list, not a copy: it shows later changes and must
    // not outlive the window.
    const QStringList &inMemory(const MainWindow &w) const
    {
        return folders ? w.exclude_folder_list : w.exclude_file_list;
    }
    QString file(const Sandbox &s) const
    {
        return s.appDir()
            + (folders ? QStringLiteral("/config/excludeFolder.txt") : QStringLiteral("/config/excludeFile.txt"));
    }
    // Answers the dialog with the given paths (none: Cancel), then presses the add button.
    void add(MainWindow &w, const QStringList &answer) const
    {
        // The answer must be set before the click, which runs the add while it is being made. The
        // folder dialog takes one path, so entries after the first are ignored, and value(0) of an
        // empty list is the empty string that means Cancel.
        if (folders)
            Dialogs::setNextDirectory(answer.value(0));
        else
            Dialogs::setNextFileNames(answer);
        w.findChild<QPushButton *>(folders ? QStringLiteral("pushButton_7") : QStringLiteral("pushButton_8"))->click();
    }
    // Works on the row selected in the widget, so the caller chooses it with setCurrentRow first.
    void remove(MainWindow &w) const
    {
        w.findChild<QPushButton *>(folders ? QStringLiteral("pushButton_9") : QStringLiteral("pushButton_11"))->click();
    }
};

// Column 2 holds the path. Sorting makes the result independent of the order in which the scan
// meets the files, while a file reported twice still shows up twice.
QStringList foundPaths(MainWindow &window)
{
    QStringList paths;
    const auto *table = window.findChild<QTableWidget *>(QStringLiteral("tableWidget"));
    for (int r = 0; r < table->rowCount(); ++r)
        paths << table->item(r, 2)->text();
    paths.sort();
    return paths;
}

} // namespace

// Test data columns accept types known to Qt's metatype system; this covers the "answers" column
// and has to stand before its first use.
Q_DECLARE_METATYPE(QList<QStringList>)

class TestExcludeWindow : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs a slot with the "_data" slot of the same name and runs it once for every row,
    // so each row starts with a new sandbox and window.
    void additions_data();
    void additions();
    void removal_data();
    void removal();
    void scansHonourExclusions_data();
    void scansHonourExclusions();
    void failedSaveToldOnce_data();
    void failedSaveToldOnce();
};

void TestExcludeWindow::additions_data()
{
    QTest::addColumn<bool>("folders");
    QTest::addColumn<QList<QStringList>>("answers"); // one per press of the add button
    QTest::addColumn<QStringList>("rows");

    // The blank and the non-ASCII letter (two bytes in UTF-8) test how entries are written and
    // read back. The paths need not exist, since the dialogs are answered by the test.
    const QString a = QStringLiteral("/srv/a"), b = QStringLiteral("/srv/b b"), c = QStringLiteral("/srv/\u00e7");
    QTest::newRow("three folders") << true << QList<QStringList> {{c}, {a}, {b}} << QStringList {c, a, b};
    // Duplicates are kept: two presses with the same folder give two rows.
    QTest::newRow("same folder twice") << true << QList<QStringList> {{a}, {a}} << QStringList {a, a};
    // The empty second answer is a Cancel, which must leave the row from the first press alone.
    QTest::newRow("folder dialog cancelled") << true << QList<QStringList> {{a}, {}} << QStringList {a};
    // The first press returns two files at once, b before a, so sorting them on the way in would
    // fail here.
    QTest::newRow("files in dialog order") << false << QList<QStringList> {{b, a}, {c}} << QStringList {b, a, c};
    QTest::newRow("files dialog cancelled") << false << QList<QStringList> {{a}, {}} << QStringList {a};
}

void TestExcludeWindow::additions()
{
    QFETCH(bool, folders);
    QFETCH(QList<QStringList>, answers);
    QFETCH(QStringList, rows);
    const ListUnderTest list {folders};

    // Declared ahead of both windows because the second one reads the files that the first one
    // left in it.
    Sandbox sandbox;
    {
        // The inner block destroys this window before the restart, so the saved file is what
        // carries the entries over.
        MainWindow window;
        for (const QStringList &answer : qAsConst(answers)) {
            list.add(window, answer);
            // Rows, file and the list the scans read agree after every addition.
            QCOMPARE(list.inMemory(window), rowsOf(list.widget(window)));
            QCOMPARE(readAll(list.file(sandbox)), fileOf(rowsOf(list.widget(window))));
        }
        QCOMPARE(rowsOf(list.widget(window)), rows);
        // The other list is not touched.
        QCOMPARE(ListUnderTest {!folders}.widget(window)->count(), 0);
    }
    // No button is pressed in this window: rows and in-memory list must both be filled by its
    // construction.
    MainWindow restarted;
    QCOMPARE(rowsOf(list.widget(restarted)), rows);
    QCOMPARE(list.inMemory(restarted), rows);
}

void TestExcludeWindow::removal_data()
{
    QTest::addColumn<bool>("folders");
    QTest::newRow("folders") << true;
    QTest::newRow("files") << false;
}

// Removal changes the rows and the file at once, but the in-memory list follows only when an
// addition or a restart reads it anew. The steps below go through that difference for both lists.
void TestExcludeWindow::removal()
{
    QFETCH(bool, folders);
    const ListUnderTest list {folders};
    const QString a = QStringLiteral("/srv/a"), b = QStringLiteral("/srv/b"), c = QStringLiteral("/srv/c");

    Sandbox sandbox;
    {
        MainWindow window;
        list.add(window, {a});
        list.add(window, {b});
        QListWidget *widget = list.widget(window);

        // Nothing selected: nothing goes, the file is written with the same lines.
        widget->clearSelection();
        list.remove(window);
        QCOMPARE(rowsOf(widget), (QStringList {a, b}));
        QCOMPARE(readAll(list.file(sandbox)), fileOf({a, b}));

        widget->setCurrentRow(0);
        list.remove(window);
        QCOMPARE(rowsOf(widget), QStringList {b});
        QCOMPARE(readAll(list.file(sandbox)), fileOf({b}));
        // Still in force for scans until the list is next read.
        QCOMPARE(list.inMemory(window), (QStringList {a, b}));

        // The file holds b at this point. Adding c brings the in-memory list up to date, which
        // also drops the a removed earlier.
        list.add(window, {c});
        QCOMPARE(list.inMemory(window), (QStringList {b, c}));

        // The rows are now b and c, so row 1 is c. Its removal again leaves the in-memory list as
        // it was.
        widget->setCurrentRow(1);
        list.remove(window);
        QCOMPARE(list.inMemory(window), (QStringList {b, c}));
    }
    MainWindow restarted;
    QCOMPARE(rowsOf(list.widget(restarted)), QStringList {b});
    QCOMPARE(list.inMemory(restarted), QStringList {b});
}

void TestExcludeWindow::scansHonourExclusions_data()
{
    QTest::addColumn<bool>("folders");
    QTest::addColumn<QStringList>("entries"); // relative to the scanned folder, added one by one
    QTest::addColumn<QString>("then"); // "", "remove first", "remove first, add other"
    QTest::addColumn<QStringList>("found");

    // The result when no exclusion applies: all three files are reported.
    const QStringList all {QStringLiteral("data/sub/t.exe"), QStringLiteral("data/t.exe"),
                           QStringLiteral("data/u.bin")};
    // Excluding "data" hides data/t.exe and data/u.bin, while data/sub/t.exe lies one level deeper
    // and is still found.
    QTest::newRow("folder covers only what lies directly in it")
        << true << QStringList {QStringLiteral("data")} << QString() << QStringList {QStringLiteral("data/sub/t.exe")};
    // "Data" is not "data": entries are matched with regard to letter case, so nothing is skipped.
    QTest::newRow("folder in other letter case") << true << QStringList {QStringLiteral("Data")} << QString() << all;
    QTest::newRow("folder twice") << true << QStringList {QStringLiteral("data"), QStringLiteral("data")} << QString()
                                  << QStringList {QStringLiteral("data/sub/t.exe")};
    // The whole path counts, not the file name: the t.exe in "sub" is still reported.
    QTest::newRow("file") << false << QStringList {QStringLiteral("data/t.exe")} << QString()
                          << QStringList {QStringLiteral("data/sub/t.exe"), QStringLiteral("data/u.bin")};
    QTest::newRow("file in other letter case")
        << false << QStringList {QStringLiteral("data/T.exe")} << QString() << all;
    QTest::newRow("removed folder still skipped")
        << true << QStringList {QStringLiteral("data")} << QStringLiteral("remove first")
        << QStringList {QStringLiteral("data/sub/t.exe")};
    // The addition makes the window drop the removed entry. The path added, "elsewhere", holds
    // none of the test files, so it hides nothing itself.
    QTest::newRow("removed folder scanned after the next addition")
        << true << QStringList {QStringLiteral("data")} << QStringLiteral("remove first, add other") << all;
    QTest::newRow("removed file scanned after the next addition")
        << false << QStringList {QStringLiteral("data/t.exe")} << QStringLiteral("remove first, add other") << all;
}

void TestExcludeWindow::scansHonourExclusions()
{
    QFETCH(bool, folders);
    QFETCH(QStringList, entries);
    QFETCH(QString, then);
    QFETCH(QStringList, found);
    const ListUnderTest list {folders};

    Sandbox sandbox;
    const QString root = sandbox.root() + QStringLiteral("/scanned");
    for (const char *rel : {"data/t.exe", "data/u.bin", "data/sub/t.exe"})
        QVERIFY(writeFile(root + QLatin1Char('/') + QLatin1String(rel), kThreat));

    MainWindow window;
    // Must precede the scan; without this digest no file would be reported and the exclusions
    // would prove nothing.
    QVERIFY(MainWindowTestAccess::addThreat(window, md5(kThreat)));
    for (const QString &entry : qAsConst(entries))
        list.add(window, {root + QLatin1Char('/') + entry});
    // "remove first, add other" passes both this test and the endsWith below, "remove first"
    // passes this one alone and an empty text neither. The removal has to run before the addition.
    if (then.startsWith(QLatin1String("remove first"))) {
        list.widget(window)->setCurrentRow(0);
        list.remove(window);
    }
    if (then.endsWith(QLatin1String("add other")))
        list.add(window, {root + QStringLiteral("/elsewhere")});

    MainWindowTestAccess::scanFolder(window, root);
    QStringList expected;
    for (const QString &rel : qAsConst(found))
        expected << root + QLatin1Char('/') + rel;
    // Sorted as full paths, just as foundPaths() does, so the order given in the data rows does
    // not matter.
    expected.sort();
    QCOMPARE(foundPaths(window), expected);
}

void TestExcludeWindow::failedSaveToldOnce_data()
{
    QTest::addColumn<bool>("folders");
    QTest::newRow("folders") << true;
    QTest::newRow("files") << false;
}

void TestExcludeWindow::failedSaveToldOnce()
{
    QFETCH(bool, folders);
    const ListUnderTest list {folders};
    Sandbox sandbox;
    // A folder in the file's place: no save can replace it.
    const QString blocker = list.file(sandbox) + QStringLiteral("/in-the-way");
    // The file inside keeps the folder from being empty, so clearing the way later takes both a
    // remove and an rmdir.
    QVERIFY(writeFile(blocker, "x"));
    MainWindow window;
    Dialogs::setRecording(true);
    // Empties the record, so the count below covers the messages of the addition alone.
    Dialogs::takeMessages();

    const QString a = sandbox.root() + QStringLiteral("/a");
    const QString b = sandbox.root() + QStringLiteral("/b");
    list.add(window, {a});
    const QStringList told = Dialogs::takeMessages();
    QCOMPARE(told.size(), 1);
    QVERIFY2(told.first().contains(QLatin1String("could not be saved")), qPrintable(told.first()));
    // The second failure in a row must be silent, though b still joins the list.
    list.add(window, {b});
    QCOMPARE(Dialogs::takeMessages(), QStringList());

    // Once a save went through, the next failure is told again.
    QVERIFY(QFile::remove(blocker) && QDir().rmdir(list.file(sandbox)));
    list.add(window, {a});
    QCOMPARE(Dialogs::takeMessages(), QStringList());
    // The save writes the whole list, so a and b from the two failed saves reach the file together
    // with the new a.
    QCOMPARE(readAll(list.file(sandbox)), fileOf({a, b, a}));
    // The saved file has to go first, as the blocking folder needs its name.
    QVERIFY(QFile::remove(list.file(sandbox)) && writeFile(blocker, "x"));
    list.add(window, {b});
    QCOMPARE(Dialogs::takeMessages().size(), 1);
    // Recording is a state of the whole test program, so it is switched off for the tests that
    // follow.
    Dialogs::setRecording(false);
}

QTEST_MAIN(TestExcludeWindow)
#include "tst_excludewindow.moc"
