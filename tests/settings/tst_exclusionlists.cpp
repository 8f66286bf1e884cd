// The exclusion files: what a write puts in them, what a read takes out, and that a failed
// write leaves the previous list intact.
#include "sandbox.h"
#include "testfiles.h"
#include "writefailure.h"

#include "platform/nativename.h"
#include "settings/exclusionlists.h"

#include <QDir>
#include <QFile>
#include <QtTest>

using TestFiles::readAll;
using TestFiles::writeAll;

// Writes exclusion lists, compares the bytes on disk, and reads them back through ExclusionLists.
// Qt Test calls init() before every test function and every data row, so each starts with a new
// sandbox and a freshly derived m_file. The writing table fixes the exact file format, the reading
// table covers input that write() would not produce itself, and the last test makes a write fail
// midway.
class TestExclusionLists : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void writeAndRead_data();
    void writeAndRead();
    void readLines_data();
    void readLines();
    void missingFileGivesNoEntries();
    void failedWriteKeepsOldFile();

private:
    std::unique_ptr<Sandbox> m_sandbox;
    // Path of the folder list inside the current m_sandbox; it must be derived again whenever the
    // sandbox is replaced.
    QString m_file;
};

void TestExclusionLists::init()
{
    // The new sandbox is built before the assignment destroys the previous one, so two exist for a
    // moment.
    m_sandbox = std::make_unique<Sandbox>();
    QVERIFY(m_sandbox->isValid());
    m_file = ExclusionLists::folderListFile(m_sandbox->appDir());
    // The names are fixed here because existing lists are found by them; failedWriteKeepsOldFile()
    // also searches for this one literally.
    QCOMPARE(QFileInfo(m_file).fileName(), QStringLiteral("excludeFolder.txt"));
    QCOMPARE(QFileInfo(ExclusionLists::fileListFile(m_sandbox->appDir())).fileName(),
             QStringLiteral("excludeFile.txt"));
}

void TestExclusionLists::writeAndRead_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QByteArray>("bytes");

    // Each entry becomes its text, then "$@" and a line feed, with no sorting or merging.
    QTest::newRow("order and duplicates kept")
        << QStringList {QStringLiteral("/z/last"), QStringLiteral("/a/first"), QStringLiteral("/z/last")}
        << QByteArray("/z/last$@\n/a/first$@\n/z/last$@\n");
    QTest::newRow("outside ASCII") << QStringList {QStringLiteral("/home/j\u00f6/\u65e5\u672c")}
                                   << QByteArray("/home/j\xc3\xb6/\xe6\x97\xa5\xe6\x9c\xac$@\n");
    QTest::newRow("blanks") << QStringList {QStringLiteral("/my files/a b.exe")} << QByteArray("/my files/a b.exe$@\n");
    // An empty list leaves a file of zero bytes, not a missing file.
    QTest::newRow("empty list") << QStringList {} << QByteArray();
    // What the plain form cannot hold takes the escaped form; the entries around it do not.
    QTest::newRow("line break, separator, not UTF-8")
        << QStringList {QStringLiteral("/a"), QStringLiteral("/x\ny"), QStringLiteral("/x$@y"),
                        Platform::nameFromBytes("/x\xffy"), QStringLiteral("/b")}
        << QByteArray("/a$@\n/dev/null//x%0Ay$@\n/dev/null//x%24@y$@\n/dev/null//x%FFy$@\n/b$@\n");
}

void TestExclusionLists::writeAndRead()
{
    QFETCH(QStringList, entries);
    QFETCH(QByteArray, bytes);

    // The old content is longer than any expected result, so a write that appended, or overwrote
    // without truncating, would leave "x" bytes behind and fail the comparison.
    writeAll(m_file, QByteArray(2048, 'x') + "$@\n");
    QString error;
    QVERIFY2(ExclusionLists::write(m_file, entries, &error), qPrintable(error));
    QCOMPARE(readAll(m_file), bytes);
    QCOMPARE(ExclusionLists::read(m_file), entries);
}

void TestExclusionLists::readLines_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("entries");

    // The first "$@" ends the entry; later ones on the line belong to the ignored rest.
    QTest::newRow("rest of the line ignored")
        << QByteArray("/a$@anything$@more\n") << QStringList {QStringLiteral("/a")};
    // A hand-written line without the separator is the whole line, without its break.
    QTest::newRow("line without separator")
        << QByteArray("/a$@\n/hand/written\n/b$@\n")
        << QStringList {QStringLiteral("/a"), QStringLiteral("/hand/written"), QStringLiteral("/b")};
    // The carriage return stands behind the "$@", so it must not end up in the entry.
    QTest::newRow("CR LF line breaks") << QByteArray("/a$@\r\n/b$@\r\n")
                                       << QStringList {QStringLiteral("/a"), QStringLiteral("/b")};
    QTest::newRow("no final line break") << QByteArray("/a$@") << QStringList {QStringLiteral("/a")};
}

void TestExclusionLists::readLines()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, entries);

    writeAll(m_file, bytes);
    QCOMPARE(ExclusionLists::read(m_file), entries);
    // Written back and read again, the list is the same: no entry grows or splits.
    QVERIFY(ExclusionLists::write(m_file, entries));
    // "/hand/written" gains its "$@" in the rewrite, yet must read as the same entry.
    QCOMPARE(ExclusionLists::read(m_file), entries);
}

void TestExclusionLists::missingFileGivesNoEntries()
{
    // Neither init() nor this test writes m_file, and a missing list counts as an empty one.
    QVERIFY(ExclusionLists::read(m_file).isEmpty());
}

void TestExclusionLists::failedWriteKeepsOldFile()
{
    const QByteArray old("/kept/one$@\n/kept/two$@\n");
    writeAll(m_file, old);
    QStringList many;
    // Each line takes at least 34 bytes, so the list comes to over 68000, far beyond the 4096 set
    // below.
    for (int i = 0; i < 2000; ++i)
        many << QStringLiteral("/some/rather/long/folder/name/%1").arg(i);
    {
        // The inner block ends the limit's lifetime before the checks that follow.
        FileSizeLimit limit(4096);
        // Without an active limit the write could succeed, and the test would say nothing about
        // failure.
        QVERIFY(limit.isActive());
        QVERIFY(!ExclusionLists::write(m_file, many));
    }
    QCOMPARE(readAll(m_file), old);
    // The trailing "*" also matches longer names, so a partial file left beside the list under a
    // suffixed name would show up here.
    QCOMPARE(QDir(QFileInfo(m_file).absolutePath()).entryList({QStringLiteral("excludeFolder.txt*")}, QDir::Files),
             QStringList {QStringLiteral("excludeFolder.txt")});
}

QTEST_GUILESS_MAIN(TestExclusionLists)
#include "tst_exclusionlists.moc"
