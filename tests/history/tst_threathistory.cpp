// The history file: what a save writes, what a load gives back, and that a failed save
// leaves the previous history intact.
#include "sandbox.h"
#include "testfiles.h"
#include "writefailure.h"

#include "history/threathistory.h"
#include "platform/nativename.h"

#include <QDir>
#include <QFile>
#include <QtTest>

// Lets a whole table of rows be a data column, both as the input of saveAndLoad() and as the
// expected result of loadLines().
Q_DECLARE_METATYPE(QVector<ThreatRecord>)

namespace {

using TestFiles::readAll;
using TestFiles::writeAll;

// Ticked by default because load() gives back ticked rows, so most expected rows need no third
// argument.
ThreatRecord row(const QString &name, const QString &path, bool ticked = true)
{
    return ThreatRecord {name, path, ticked};
}

// Takes its rows by value, so the caller's list keeps its ticks and can still be compared with
// what was saved.
QVector<ThreatRecord> allTicked(QVector<ThreatRecord> rows)
{
    for (ThreatRecord &r : rows)
        r.ticked = true;
    return rows;
}

} // namespace

namespace QTest {
// QCOMPARE calls this to print two differing records. QTestLib frees the text with delete[], so it
// has to come from qstrdup().
template<>
char *toString(const ThreatRecord &r)
{
    return qstrdup(QStringLiteral("(%1 | %2 | %3)").arg(r.name, r.path).arg(r.ticked).toUtf8().constData());
}
} // namespace QTest

class TestThreatHistory : public QObject
{
    Q_OBJECT

private slots:
    // QTestLib runs this before each data row, so every row starts in a sandbox of its own and no
    // history passes from one to the next.
    void init();
    void saveAndLoad_data();
    void saveAndLoad();
    void loadLines_data();
    void loadLines();
    void namesOutsideThePlainForm_data();
    void namesOutsideThePlainForm();
    void missingFileGivesNoRows();
    void failedSaveKeepsOldFile();
    void saveIntoMissingFolderFails();

private:
    std::unique_ptr<Sandbox> m_sandbox;
    QString m_file;
};

void TestThreatHistory::init()
{
    m_sandbox = std::make_unique<Sandbox>();
    QVERIFY(m_sandbox->isValid());
    m_file = ThreatHistory::filePath(m_sandbox->appDir());
}

void TestThreatHistory::saveAndLoad_data()
{
    QTest::addColumn<QVector<ThreatRecord>>("rows");
    QTest::addColumn<QByteArray>("bytes");

    // Fields are joined by "$@", the last being 1 or 0 for the tick, and each row ends with a line
    // feed. The unticked second row thus becomes "B$@C:/t/b.dll$@0".
    QTest::newRow("ticked and unticked") << QVector<ThreatRecord> {
        row(QStringLiteral("A"), QStringLiteral("C:/t/a.exe")),
        row(QStringLiteral("B"), QStringLiteral("C:/t/b.dll"),
            false)} << QByteArray("A$@C:/t/a.exe$@1\nB$@C:/t/b.dll$@0\n");
    // An empty name still gets its separator, so the line begins with "$@" and the path stays the
    // second field.
    QTest::newRow("empty name") << QVector<ThreatRecord> {row(QString(), QStringLiteral("/srv/x.exe"))}
                                << QByteArray("$@/srv/x.exe$@1\n");
    QTest::newRow("outside ASCII")
        << QVector<ThreatRecord> {row(QStringLiteral("Trojan.\u03a9-\u00e9"),
                                      QStringLiteral("/home/j\u00f6/\u0414\u043e\u043a/\u65e5\u672c.exe"), false)}
        << QByteArray(
               "Trojan.\xce\xa9-\xc3\xa9$@/home/j\xc3\xb6/\xd0\x94\xd0\xbe\xd0\xba/\xe6\x97\xa5\xe6\x9c\xac.exe$@0\n");
    QTest::newRow("blanks kept") << QVector<ThreatRecord> {row(QStringLiteral(" W32 "), QStringLiteral("/a b/c d.exe"))}
                                 << QByteArray(" W32 $@/a b/c d.exe$@1\n");
    // No rows give a file of zero bytes, without even a line break, and loading that gives no rows
    // again.
    QTest::newRow("empty table") << QVector<ThreatRecord> {} << QByteArray();
}

void TestThreatHistory::saveAndLoad()
{
    QFETCH(QVector<ThreatRecord>, rows);
    QFETCH(QByteArray, bytes);

    // An older, longer history must be replaced, not overwritten in part.
    writeAll(m_file, QByteArray(4096, 'x') + '\n');
    QString error;
    QVERIFY2(ThreatHistory::save(m_file, rows, &error), qPrintable(error));
    QCOMPARE(readAll(m_file), bytes);
    // The older file held 4097 bytes, so any tail of it left behind would show in the size.
    QCOMPARE(QFileInfo(m_file).size(), qint64(bytes.size()));

    // Restored rows are all ticked: the saved state does not come back.
    QCOMPARE(ThreatHistory::load(m_file), allTicked(rows));
}

void TestThreatHistory::loadLines_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QVector<ThreatRecord>>("rows");

    // A line without "$@" is not dropped: its whole text becomes the name and the path stays
    // empty. The lines around it load as usual.
    QTest::newRow("line without separator")
        << QByteArray("A$@/a.exe$@1\nhand written\nB$@/b.exe$@0\n")
        << QVector<ThreatRecord> {row(QStringLiteral("A"), QStringLiteral("/a.exe")),
                                  row(QStringLiteral("hand written"), QString()),
                                  row(QStringLiteral("B"), QStringLiteral("/b.exe"))};
    // The third field is 0, yet the row is expected ticked, and the fourth field leaves no trace.
    QTest::newRow("extra fields ignored") << QByteArray("N$@/p.exe$@0$@more\n")
                                          << QVector<ThreatRecord> {row(QStringLiteral("N"), QStringLiteral("/p.exe"))};
    QTest::newRow("name and path only") << QByteArray("N$@/p.exe\n")
                                        << QVector<ThreatRecord> {row(QStringLiteral("N"), QStringLiteral("/p.exe"))};
    // The CR ends up behind the tick field and must not reach the path or start a row of its own.
    QTest::newRow("CR LF line breaks") << QByteArray("A$@/a.exe$@1\r\nB$@/b.exe$@0\r\n")
                                       << QVector<ThreatRecord> {row(QStringLiteral("A"), QStringLiteral("/a.exe")),
                                                                 row(QStringLiteral("B"), QStringLiteral("/b.exe"))};
    QTest::newRow("no final line break") << QByteArray("A$@/a.exe$@1")
                                         << QVector<ThreatRecord> {row(QStringLiteral("A"), QStringLiteral("/a.exe"))};
    QTest::newRow("empty file") << QByteArray() << QVector<ThreatRecord> {};
}

// Feeds hand-made bytes to load(), then passes the result through save() and load() once more. The
// second half catches rows that read well but would be written in a form that reads differently.
void TestThreatHistory::loadLines()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QVector<ThreatRecord>, rows);

    writeAll(m_file, bytes);
    const QVector<ThreatRecord> loaded = ThreatHistory::load(m_file);
    QCOMPARE(loaded, rows);

    // Saving what was loaded and loading it again changes nothing: no row splits or grows
    // from one start to the next.
    QVERIFY(ThreatHistory::save(m_file, loaded));
    QCOMPARE(ThreatHistory::load(m_file), rows);
}

// Names the plain line cannot hold are written as "/dev/null/" followed by the name with some
// bytes as %XX. Each row gives the raw bytes and the exact line expected for them.
void TestThreatHistory::namesOutsideThePlainForm_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("path"); // the bytes of the file's name
    QTest::addColumn<QByteArray>("line"); // as the history file holds it

    // The path keeps its own leading slash behind the prefix, hence the double slash. Its line
    // feed, byte 0A, becomes %0A, so the row stays on one line.
    QTest::newRow("line break") << QByteArray("N") << QByteArray("/t/a\nb.exe")
                                << QByteArray("N$@/dev/null//t/a%0Ab.exe$@1\n");
    // Escaping the dollar as %24 is enough to break up "$@"; the at sign stays as it is.
    QTest::newRow("separator") << QByteArray("N") << QByteArray("/t/a$@b.exe")
                               << QByteArray("N$@/dev/null//t/a%24@b.exe$@1\n");
    QTest::newRow("not UTF-8") << QByteArray("N") << QByteArray("/t/\xff\xfe.exe")
                               << QByteArray("N$@/dev/null//t/%FF%FE.exe$@1\n");
    // C3 A9 is a valid character, but the lone C3 after it is not. Once a path is escaped, its
    // valid non-ASCII bytes are written as %XX too.
    QTest::newRow("UTF-8 next to a stray byte")
        << QByteArray("N") << QByteArray("/t/\xc3\xa9\xc3.exe") << QByteArray("N$@/dev/null//t/%C3%A9%C3.exe$@1\n");
    // C0 AF is an overlong slash and ED A0 80 an encoded surrogate. Strict UTF-8 allows neither,
    // so a lenient decoder would not give the same bytes back.
    QTest::newRow("overlong form and encoded surrogate") << QByteArray("N") << QByteArray("/t/\xc0\xaf\xed\xa0\x80")
                                                         << QByteArray("N$@/dev/null//t/%C0%AF%ED%A0%80$@1\n");
    // This path would fit on a plain line, but a load would take its beginning for the prefix.
    // Escaping it adds a second prefix, and removing one gives the path back.
    QTest::newRow("the escape prefix itself")
        << QByteArray("N") << QByteArray("/dev/null/x") << QByteArray("N$@/dev/null//dev/null/x$@1\n");
    // The percent sign has to be escaped as well: %41 becomes %2541, which decodes to the three
    // characters "%41" and not to "A".
    QTest::newRow("percent and dollar inside an escaped path")
        << QByteArray("N") << QByteArray("/t/%41$\n") << QByteArray("N$@/dev/null//t/%2541%24%0A$@1\n");
    // Each field is escaped on its own: here the name carries the prefix and the path stays plain.
    // The name has no leading slash, so only one slash follows "null".
    QTest::newRow("line break in the name")
        << QByteArray("Bad\nName") << QByteArray("/t/x.exe") << QByteArray("/dev/null/Bad%0AName$@/t/x.exe$@1\n");
    // All of these the plain form holds: written exactly as always.
    QTest::newRow("dollar, at sign, CR, BOM and U+10080 stay plain")
        << QByteArray("N$") << QByteArray("@/t/$x@\r\xef\xbb\xbf\xf0\x90\x82\x80$")
        << QByteArray("N$$@@/t/$x@\r\xef\xbb\xbf\xf0\x90\x82\x80$$@1\n");
}

// Checks the written bytes as well as the way back, since a matching pair of mistakes in save()
// and load() would pass a round trip alone.
void TestThreatHistory::namesOutsideThePlainForm()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, line);

    const ThreatRecord written {Platform::nameFromBytes(name), Platform::nameFromBytes(path), true};
    // The plain second row shows that the odd one before it neither splits into more rows nor
    // swallows its neighbour.
    QVERIFY(ThreatHistory::save(m_file, {written, row(QStringLiteral("Next"), QStringLiteral("/next.exe"))}));
    QCOMPARE(readAll(m_file), line + "Next$@/next.exe$@1\n");
    const QVector<ThreatRecord> back = ThreatHistory::load(m_file);
    QCOMPARE(back.size(), 2);
    // Compared as bytes, because the file's name on disk is a byte string and two names may differ
    // only in bytes that are not valid UTF-8.
    QCOMPARE(Platform::nameToBytes(back.at(0).path), path);
    QCOMPARE(Platform::nameToBytes(back.at(0).name), name);
    QCOMPARE(back.at(1).path, QStringLiteral("/next.exe"));
}

void TestThreatHistory::missingFileGivesNoRows()
{
    QVERIFY(!QFile::exists(m_file));
    QVERIFY(ThreatHistory::load(m_file).isEmpty());
}

// Makes the save fail partway through writing. The shortest of the 2000 lines has 37 bytes, so the
// table needs at least 74000 bytes against a limit of 4096.
void TestThreatHistory::failedSaveKeepsOldFile()
{
    const QByteArray old("Old$@/old/one.exe$@1\nOlder$@/old/two.exe$@0\n");
    writeAll(m_file, old);

    QVector<ThreatRecord> many;
    for (int i = 0; i < 2000; ++i)
        many << row(QStringLiteral("Threat %1").arg(i), QStringLiteral("/data/folder/file-%1.exe").arg(i));
    {
        FileSizeLimit limit(4096);
        // Without a working limit the save would simply succeed, so this check tells a broken
        // setup from a broken save.
        QVERIFY(limit.isActive());
        QString error;
        QVERIFY(!ThreatHistory::save(m_file, many, &error));
        QVERIFY(!error.isEmpty());
    }
    QCOMPARE(readAll(m_file), old);
    // No half-written file is left beside it.
    QCOMPARE(QDir(QFileInfo(m_file).absolutePath()).entryList({QStringLiteral("data.txt*")}, QDir::Files),
             QStringList {QStringLiteral("data.txt")});
}

// The folder "nowhere/config" is never created, and save() has to report that by returning false.
// It is called without an error string here, so that argument is optional.
void TestThreatHistory::saveIntoMissingFolderFails()
{
    const QString file = m_sandbox->root() + QStringLiteral("/nowhere/config/data.txt");
    QVERIFY(!ThreatHistory::save(file, {row(QStringLiteral("A"), QStringLiteral("/a.exe"))}));
    QVERIFY(!QFile::exists(file));
}

QTEST_GUILESS_MAIN(TestThreatHistory)
#include "tst_threathistory.moc"
