#include "update/signatureinstaller.h"

#include "fixturedb.h"
#include "sandbox.h"
#include "testfiles.h"
#include "scan/signaturedatabase.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {
const QString kPassword = QStringLiteral("Tst9PassWord0x12");
const QString kOld = QStringLiteral("00000000000000000000000000000001");
const QString kNewA = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
const QString kNewB = QStringLiteral("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
const QString kRefuseTrigger
    = QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON virus_hash WHEN NEW.name = 'Refused' "
                     "BEGIN SELECT RAISE(ABORT, 'refused by the table'); END");
} // namespace

// The installer on the real encrypted database: what one failing step leaves behind.
class TestSignatureInstaller : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void installsInOneTransaction();
    void failureLeavesTheTableAsItWas_data();
    void failureLeavesTheTableAsItWas();
    void lookupIndexStaysInPlace_data();
    void lookupIndexStaysInPlace();
    void closedConnectionFails();
    void secondInstallAddsNoCopy();
    void rowsAlreadyInAddNothing_data();
    void rowsAlreadyInAddNothing();
    void rowsGoInAsListed_data();
    void rowsGoInAsListed();
    void indexAfterAnUpdateIsARebuildsOwn_data();
    void indexAfterAnUpdateIsARebuildsOwn();
    void overlongLinesAreSkippedUnread_data();
    void overlongLinesAreSkippedUnread();
    void killedInstallationKeepsNumberBehindRows();

private:
    SignatureInstaller::Result install(const QByteArray &list, const std::function<bool()> &beforeCommit = {});

    std::unique_ptr<Sandbox> m_sandbox;
    QString m_path;
};

void TestSignatureInstaller::init()
{
    m_sandbox = std::make_unique<Sandbox>();
    QVERIFY(m_sandbox->isValid());
    m_path = m_sandbox->appDir() + QStringLiteral("/config/signature.db");
}

void TestSignatureInstaller::cleanup()
{
    m_sandbox.reset();
}

SignatureInstaller::Result TestSignatureInstaller::install(const QByteArray &list,
                                                           const std::function<bool()> &beforeCommit)
{
    QBuffer buffer;
    buffer.setData(list);
    buffer.open(QIODevice::ReadOnly);
    SignatureDatabase db(m_path, kPassword);
    db.open();
    const SignatureInstaller::Result result = SignatureInstaller::install(
        buffer, QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false), 1, 3, beforeCommit);
    db.close();
    return result;
}

void TestSignatureInstaller::installsInOneTransaction()
{
    QVERIFY(FixtureDb::create(m_path, kPassword, {{QStringLiteral("Old"), kOld}}));
    bool committedYet = true;
    const SignatureInstaller::Result result = install(
        "A@" + kNewA.toLatin1() + "@2\nSkipped@" + kOld.toLatin1() + "@1\nB@" + kNewB.toLatin1() + "@3\n", [&] {
            // Another connection must not see the rows before the commit.
            committedYet = FixtureDb::rows(m_path, kPassword).size() != 1;
            return true;
        });
    QVERIFY2(result.ok, qPrintable(result.error));
    QVERIFY(!committedYet);
    QCOMPARE(result.digests, (QStringList {kNewA, kNewB}));
    QCOMPARE(result.skipped, 1);
    const FixtureDb::Rows expected {
        {QStringLiteral("Old"), kOld}, {QStringLiteral("A"), kNewA}, {QStringLiteral("B"), kNewB}};
    QCOMPARE(FixtureDb::rows(m_path, kPassword), expected);
}

void TestSignatureInstaller::failureLeavesTheTableAsItWas_data()
{
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<bool>("abandon");

    const QByteArray good = "A@" + kNewA.toLatin1() + "@2\n";
    QTest::newRow("row refused after a good one")
        << QStringList {kRefuseTrigger} << QByteArray(good + "Refused@" + kNewB.toLatin1() + "@3\n") << false;
    QTest::newRow("table missing") << QStringList {QStringLiteral("DROP TABLE virus_hash")} << good << false;
    QTest::newRow("abandoned before the commit") << QStringList() << good << true;
}

void TestSignatureInstaller::failureLeavesTheTableAsItWas()
{
    QFETCH(QStringList, extra);
    QFETCH(QByteArray, list);
    QFETCH(bool, abandon);
    QVERIFY(FixtureDb::create(m_path, kPassword, {{QStringLiteral("Old"), kOld}}, extra));
    const FixtureDb::Rows before = FixtureDb::rows(m_path, kPassword);

    const SignatureInstaller::Result result = install(list, [abandon] { return !abandon; });
    QVERIFY(!result.ok);
    QVERIFY(!result.error.isEmpty());
    QVERIFY(result.digests.isEmpty());
    QCOMPARE(FixtureDb::rows(m_path, kPassword), before);

    // The connection is usable afterwards: no transaction was left open.
    if (extra.isEmpty()) {
        const SignatureInstaller::Result retry = install(list);
        QVERIFY2(retry.ok, qPrintable(retry.error));
    }
}

// Many new lines rebuild the lookup index instead of growing it row by row; either way, and
// after a rollback too, the database keeps its index and finds every row through it.
void TestSignatureInstaller::lookupIndexStaysInPlace_data()
{
    QTest::addColumn<int>("tableRows");
    QTest::addColumn<int>("newLines");
    QTest::addColumn<bool>("abandon");
    QTest::newRow("few lines into many rows") << 200 << 2 << false;
    QTest::newRow("many lines into few rows") << 1 << 200 << false;
    QTest::newRow("many lines, abandoned") << 1 << 200 << true;
}

void TestSignatureInstaller::lookupIndexStaysInPlace()
{
    QFETCH(int, tableRows);
    QFETCH(int, newLines);
    QFETCH(bool, abandon);
    const auto digest = [](int i) { return QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0')); };
    FixtureDb::Rows rows;
    for (int i = 0; i < tableRows; ++i)
        rows << qMakePair(QStringLiteral("Old"), digest(i));
    QVERIFY(FixtureDb::create(m_path, kPassword, rows));
    QByteArray list;
    for (int i = 0; i < newLines; ++i)
        list += "New@" + digest(100000 + i).toLatin1() + "@2\n";
    const SignatureInstaller::Result result = install(list, [abandon] { return !abandon; });
    QCOMPARE(result.ok, !abandon);

    SignatureDatabase db(m_path, kPassword);
    QVERIFY(db.open());
    {
        QSqlQuery query(QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false));
        QVERIFY(query.exec(
            QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'virus_hash'")));
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toString(), QStringLiteral("CREATE INDEX virus_hash_md5 ON virus_hash (md5_hash)"));
        QVERIFY(!query.next());
    }
    QCOMPARE(db.lookupName(digest(tableRows - 1)), QStringLiteral("Old"));
    QCOMPARE(db.lookupName(digest(100000 + newLines - 1)), abandon ? QString() : QStringLiteral("New"));
    db.close();
}

void TestSignatureInstaller::closedConnectionFails()
{
    QVERIFY(FixtureDb::create(m_path, kPassword, {}));
    QBuffer buffer;
    buffer.setData("A@" + kNewA.toLatin1() + "@2\n");
    buffer.open(QIODevice::ReadOnly);
    SignatureDatabase db(m_path, QStringLiteral("WrongPassword123"));
    db.open();
    const SignatureInstaller::Result result = SignatureInstaller::install(
        buffer, QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false), 1, 3);
    db.close();
    QVERIFY(!result.ok);
    QVERIFY(FixtureDb::rows(m_path, kPassword).isEmpty());
}

// What a crash after the commit leaves (rows in, number not) is installed again as a
// whole: only the lines that are not rows yet are added.
void TestSignatureInstaller::secondInstallAddsNoCopy()
{
    QVERIFY(FixtureDb::create(m_path, kPassword, {{QStringLiteral("Old"), kOld}, {QStringLiteral("A"), kNewA}}));
    // The same digest under another name is another row.
    const SignatureInstaller::Result result
        = install("A@" + kNewA.toLatin1() + "@2\nB@" + kNewB.toLatin1() + "@3\nOther@" + kNewA.toLatin1() + "@3\n");
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.digests, (QStringList {kNewB, kNewA}));
    const FixtureDb::Rows expected {{QStringLiteral("Old"), kOld},
                                    {QStringLiteral("A"), kNewA},
                                    {QStringLiteral("B"), kNewB},
                                    {QStringLiteral("Other"), kNewA}};
    QCOMPARE(FixtureDb::rows(m_path, kPassword), expected);
}

// Whether a line is a row already is told by its name and digest as the table holds them,
// whatever the index beside the database says and whatever shape the digest has.
void TestSignatureInstaller::rowsAlreadyInAddNothing_data()
{
    QTest::addColumn<FixtureDb::Rows>("table");
    QTest::addColumn<QString>("index"); // "none", "fresh", or "stale" (the last row added after it)
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QStringList>("added");

    const QString odd = QStringLiteral("not-a-digest");
    const QByteArray a = kNewA.toLatin1();
    const QByteArray b = kNewB.toLatin1();
    const FixtureDb::Rows ab {{QStringLiteral("A"), kNewA}, {QStringLiteral("B"), kNewB}};
    for (const QString &index : {QStringLiteral("none"), QStringLiteral("fresh"), QStringLiteral("stale")}) {
        QTest::addRow("both in, index %s", qPrintable(index))
            << ab << index << QByteArray("B@" + b + "@2\nA@" + a + "@2\n") << QStringList();
        QTest::addRow("one in, index %s", qPrintable(index))
            << FixtureDb::Rows {{QStringLiteral("Old"), kOld}, {QStringLiteral("B"), kNewB}} << index
            << QByteArray("A@" + a + "@2\nB@" + b + "@2\n") << QStringList {kNewA};
    }
    QTest::newRow("an entry of another shape")
        << FixtureDb::Rows {{QStringLiteral("Odd"), odd}} << QStringLiteral("fresh")
        << QByteArray("Odd@" + odd.toLatin1() + "@2\nPart@not-a@2\n") << QStringList {QStringLiteral("not-a")};
    QTest::newRow("capitals are another digest")
        << FixtureDb::Rows {{QStringLiteral("A"), kNewA}} << QStringLiteral("fresh")
        << QByteArray("A@" + a.toUpper() + "@2\n") << QStringList {kNewA.toUpper()};
    QTest::newRow("an empty digest") << FixtureDb::Rows {{QStringLiteral("A"), kNewA}} << QStringLiteral("fresh")
                                     << QByteArray("A@@2\n") << QStringList {QString()};
}

void TestSignatureInstaller::rowsAlreadyInAddNothing()
{
    QFETCH(FixtureDb::Rows, table);
    QFETCH(QString, index);
    QFETCH(QByteArray, list);
    QFETCH(QStringList, added);
    const bool stale = index == QLatin1String("stale");
    QVERIFY(FixtureDb::create(m_path, kPassword, stale ? table.mid(0, table.size() - 1) : table));
    if (index != QLatin1String("none")) {
        SignatureDatabase db(m_path, kPassword);
        QVERIFY(db.open());
        QVERIFY(db.rebuildIndex());
        if (stale)
            QVERIFY(db.insert(table.last().first, table.last().second));
        db.close();
    }

    const SignatureInstaller::Result result = install(list);
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.digests, added);
    QCOMPARE(FixtureDb::rows(m_path, kPassword).size(), table.size() + added.size());
}

// The index an update leaves is the one a later rebuild would write, byte for byte: the
// loader trusts it in place of the table.
// Rows are written many to a statement: every line must still land once, in list order,
// with lines already in left out wherever they fall, whether the lookup index is rebuilt
// (few rows before) or kept (many).
void TestSignatureInstaller::rowsGoInAsListed_data()
{
    QTest::addColumn<int>("tableRows");
    QTest::addColumn<int>("lines");
    QTest::addColumn<QList<int>>("alreadyIn"); // positions in the list of lines that are rows

    for (const int tableRows : {1, 4000}) {
        const char *index = tableRows == 1 ? "rebuilt" : "kept";
        QTest::addRow("1 line, index %s", index) << tableRows << 1 << QList<int>();
        QTest::addRow("99 lines, index %s", index) << tableRows << 99 << QList<int>();
        QTest::addRow("100 lines, index %s", index) << tableRows << 100 << QList<int>();
        QTest::addRow("101 lines, index %s", index) << tableRows << 101 << QList<int>();
        QTest::addRow("101 lines, the first in, index %s", index) << tableRows << 101 << QList<int> {0};
        QTest::addRow("250 lines, some in, index %s", index) << tableRows << 250 << QList<int> {0, 99, 100, 101, 249};
        QTest::addRow("100 lines, all in, index %s", index) << tableRows << 100 << [] {
            QList<int> all;
            for (int i = 0; i < 100; ++i)
                all << i;
            return all;
        }();
    }
}

void TestSignatureInstaller::rowsGoInAsListed()
{
    QFETCH(int, tableRows);
    QFETCH(int, lines);
    QFETCH(QList<int>, alreadyIn);
    const auto digestOf = [](const QByteArray &seed) {
        return QString::fromLatin1(QCryptographicHash::hash(seed, QCryptographicHash::Md5).toHex());
    };
    FixtureDb::Rows table;
    for (int i = 0; i < tableRows; ++i)
        table << qMakePair(QStringLiteral("Old"), digestOf("old " + QByteArray::number(i)));
    QByteArray list;
    FixtureDb::Rows expected = table;
    QStringList added;
    for (int i = 0; i < lines; ++i) {
        // Names of every length, the empty one too, so no field can take its neighbour's.
        const QString name = QStringLiteral("N").repeated(i % 7) + QString::number(i).left(i % 3);
        const QString digest = digestOf("new " + QByteArray::number(i));
        list += name.toUtf8() + '@' + digest.toLatin1() + "@2\n";
        if (alreadyIn.contains(i)) {
            table << qMakePair(name, digest);
            expected.insert(table.size() - 1, qMakePair(name, digest));
            continue;
        }
        expected << qMakePair(name, digest);
        added << digest;
    }
    QVERIFY(FixtureDb::create(m_path, kPassword, table));

    const SignatureInstaller::Result result = install(list);
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.digests, added);
    QCOMPARE(FixtureDb::rows(m_path, kPassword), expected);
}

void TestSignatureInstaller::indexAfterAnUpdateIsARebuildsOwn_data()
{
    QTest::addColumn<FixtureDb::Rows>("table");
    QTest::addColumn<QByteArray>("list");

    FixtureDb::Rows many;
    QByteArray lines;
    for (int i = 0; i < 300; ++i) {
        const QByteArray digest = QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Md5).toHex();
        if (i % 3 == 0)
            many << qMakePair(QStringLiteral("Old"), QString::fromLatin1(digest));
        else
            lines += "New@" + digest + "@2\n";
    }
    QTest::newRow("new digests among old ones") << many << QByteArray(lines + "Old@" + kOld.toLatin1() + "@2\n");
    QTest::newRow("lines already in among new ones")
        << many
        << QByteArray("Old@" + many.first().second.toLatin1() + "@2\n" + lines + "Old@" + many.last().second.toLatin1()
                      + "@2\n");
    QTest::newRow("into an empty table") << FixtureDb::Rows() << lines;
    QTest::newRow("entries of another shape")
        << FixtureDb::Rows {{QStringLiteral("Odd"), QStringLiteral("zz")}, {QStringLiteral("Old"), kOld}}
        << QByteArray(lines + "Short@abc@2\nCaps@" + kNewA.toUpper().toLatin1() + "@2\nEmpty@@2\n");
}

void TestSignatureInstaller::indexAfterAnUpdateIsARebuildsOwn()
{
    QFETCH(FixtureDb::Rows, table);
    QFETCH(QByteArray, list);
    QVERIFY(FixtureDb::create(m_path, kPassword, table));
    const QString appDir = m_sandbox->appDir();
    QVERIFY(TestFiles::writeFile(appDir + QStringLiteral("/version.ini"), "[T1]\nVersion=1\n"));
    const QString listPath = appDir + QStringLiteral("/update.txt");
    QVERIFY(TestFiles::writeFile(listPath, list));

    SignatureDatabase db(m_path, kPassword);
    QVERIFY(db.open());
    const SignatureInstaller::Result result = SignatureInstaller::installUpdate(
        listPath, QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false), appDir,
        QStringLiteral("1"), QStringLiteral("2"));
    QVERIFY2(result.ok, qPrintable(result.error));
    QFile written(db.indexFile());
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QByteArray afterUpdate = written.readAll();
    written.close();
    QVERIFY(db.rebuildIndex());
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QByteArray rebuilt = written.readAll();
    db.close();
    QVERIFY(afterUpdate.size() > 136);
    QVERIFY(afterUpdate == rebuilt);
}

namespace {

// One application folder that installations run in, one after the other.
struct Lane
{
    QString appDir;
    qint64 killAfterUs = -1; // -1: left to run to its end
    bool ran = false;
    int exitCode = -1; // -1: killed
    qint64 installUs = 0; // from "installing" to the end
    // A lane's own, never one shared between threads: QProcess fills in a value's bytes
    // lazily as it starts, and two threads filling the same value leak one of them.
    QProcessEnvironment environment;

    QString dbFile() const { return appDir + QStringLiteral("/config/signature.db"); }
    QString number() const
    {
        QSettings ini(appDir + QStringLiteral("/version.ini"), QSettings::IniFormat);
        return ini.value(QStringLiteral("T1/Version")).toString();
    }
};

using TestFiles::writeFile;

// Runs the installation of the lane's folder, killing it killAfterUs after it said it
// began installing. Safe on a thread of its own.
void runInstallation(Lane &lane, const QString &program)
{
    lane.ran = false;
    QProcess process;
    process.setProcessEnvironment(lane.environment);
    process.start(program, {lane.appDir, kPassword, QStringLiteral("10")});
    if (!process.waitForStarted())
        return;
    if (!process.waitForReadyRead(30000) && process.state() == QProcess::Running)
        return;
    QElapsedTimer installing;
    installing.start();
    if (lane.killAfterUs >= 0) {
        ::usleep(useconds_t(lane.killAfterUs));
        process.kill();
    }
    if (process.state() != QProcess::NotRunning && !process.waitForFinished(60000))
        return;
    lane.installUs = installing.nsecsElapsed() / 1000;
    lane.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    lane.ran = true;
}

} // namespace

namespace {

// A list made up as it is read: a first line, one line of `width` bytes of a name, a last
// line. Nothing of it is ever held whole, so only the reader can make it take memory.
class GeneratedList : public QIODevice
{
public:
    GeneratedList(QByteArray head, qint64 width, QByteArray tail)
        : m_head(std::move(head))
        , m_width(width)
        , m_tail(std::move(tail))
    { }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return size() - m_offset + QIODevice::bytesAvailable(); }
    qint64 size() const override { return m_head.size() + m_width + m_tail.size(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        qint64 done = 0;
        while (done < maxSize && m_offset < size()) {
            const qint64 wide = m_head.size() + m_width;
            qint64 n = 0;
            if (m_offset < m_head.size()) {
                n = qMin(maxSize - done, m_head.size() - m_offset);
                memcpy(data + done, m_head.constData() + m_offset, size_t(n));
            } else if (m_offset < wide) {
                n = qMin(maxSize - done, wide - m_offset);
                memset(data + done, 'N', size_t(n));
            } else {
                n = qMin(maxSize - done, size() - m_offset);
                memcpy(data + done, m_tail.constData() + (m_offset - wide), size_t(n));
            }
            done += n;
            m_offset += n;
        }
        return done;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_head;
    qint64 m_width;
    QByteArray m_tail;
    qint64 m_offset = 0;
};

qint64 peakResidentKiB()
{
    struct rusage usage
    {
    };
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

// A line is read up to its bound and no further: a longer one is passed over whole, and the
// lines around it are installed.
void TestSignatureInstaller::overlongLinesAreSkippedUnread_data()
{
    QTest::addColumn<qint64>("width"); // bytes of the wide line before its digest and number
    QTest::addColumn<QByteArray>("lineEnd");
    QTest::addColumn<bool>("installed");

    const qint64 rest = 1 + 32 + 2; // "@" DIGEST "@2"
    QTest::newRow("at the bound") << SignatureInstaller::kMaxLineBytes - rest << QByteArray("\n") << true;
    QTest::newRow("at the bound, CR LF") << SignatureInstaller::kMaxLineBytes - rest << QByteArray("\r\n") << true;
    QTest::newRow("one byte over") << SignatureInstaller::kMaxLineBytes - rest + 1 << QByteArray("\n") << false;
    QTest::newRow("1 GiB") << (qint64(1) << 30) << QByteArray("\n") << false;
    QTest::newRow("over the bound, the last line, no line end") << qint64(1 << 20) << QByteArray() << false;
}

void TestSignatureInstaller::overlongLinesAreSkippedUnread()
{
    QFETCH(qint64, width);
    QFETCH(QByteArray, lineEnd);
    QFETCH(bool, installed);
    QVERIFY(FixtureDb::create(m_path, kPassword, {}));
    const QString wideDigest = QString(32, QLatin1Char('c'));
    const bool last = lineEnd.isEmpty();
    GeneratedList list("A@" + kNewA.toLatin1() + "@2\n", width,
                       "@" + wideDigest.toLatin1() + "@2" + lineEnd
                           + (last ? QByteArray() : "B@" + kNewB.toLatin1() + "@3\n"));
    QVERIFY(list.open(QIODevice::ReadOnly));

    SignatureDatabase db(m_path, kPassword);
    QVERIFY(db.open());
    const qint64 memoryBefore = peakResidentKiB();
    const SignatureInstaller::Result result = SignatureInstaller::install(
        list, QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false), 1, 3);
    const qint64 grown = peakResidentKiB() - memoryBefore;
    db.close();

    QVERIFY2(result.ok, qPrintable(result.error));
    QStringList expected {kNewA};
    if (installed)
        expected << wideDigest;
    if (!last)
        expected << kNewB;
    QCOMPARE(result.digests, expected);
    QCOMPARE(result.tooLong, installed ? 0 : 1);
    // Holding the line would add its whole size. AddressSanitizer keeps up to 256 MiB of
    // freed pieces aside before it reuses them, so its bound is wider.
#if defined(__SANITIZE_ADDRESS__)
    const qint64 boundKiB = 512 * 1024;
#else
    const qint64 boundKiB = 64 * 1024;
#endif
    QVERIFY2(grown < boundKiB, qPrintable(QStringLiteral("peak memory grew by %1 KiB").arg(grown)));
}

// A real installation killed with SIGKILL anywhere between opening the database and its
// end. The number in the version file never runs ahead of the rows, and the next update,
// from whatever the kill left, ends with every line of the list in the table exactly once.
void TestSignatureInstaller::killedInstallationKeepsNumberBehindRows()
{
    const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/install-run");
    QVERIFY(QFileInfo(program).isExecutable());

    // Enough lines that the commit and the version file are a small part of the run.
    QByteArray list;
    const FixtureDb::Rows before {{QStringLiteral("Old"), kOld}};
    FixtureDb::Rows complete = before;
    for (int i = 0; i < 3000; ++i) {
        const QString digest = QString::number(i, 16).rightJustified(32, QLatin1Char('c'));
        const QString name = QStringLiteral("Threat.") + QString::number(i);
        list += name.toLatin1() + '@' + digest.toLatin1() + (i % 100 == 0 ? "@9\n" : "@10\n");
        if (i % 100 != 0)
            complete << qMakePair(name, digest);
    }
    const QString templateDb = m_sandbox->root() + QStringLiteral("/template.db");
    QVERIFY(FixtureDb::create(templateDb, kPassword, before));
    const auto reset = [&](const Lane &lane) {
        QFile::remove(lane.dbFile());
        return QFile::copy(templateDb, lane.dbFile())
            && writeFile(lane.appDir + QStringLiteral("/version.ini"), "[T1]\nVersion=9\n");
    };

    // Each process spends most of its time deriving the database key: several run at once.
    std::vector<Lane> lanes(4);
    for (size_t i = 0; i < lanes.size(); ++i) {
        lanes[i].appDir = m_sandbox->root() + QStringLiteral("/app") + QString::number(i);
        lanes[i].environment = m_sandbox->environment();
        QVERIFY(QDir().mkpath(lanes[i].appDir + QStringLiteral("/config")));
        QVERIFY(reset(lanes[i]));
    }
    const auto runAll = [&] {
        std::vector<std::thread> threads;
        for (Lane &lane : lanes) {
            // The window downloads the list again for every update.
            if (!writeFile(lane.appDir + QStringLiteral("/update.txt"), list))
                return false;
            threads.emplace_back([&lane, &program] { runInstallation(lane, program); });
        }
        for (std::thread &thread : threads)
            thread.join();
        return std::all_of(lanes.begin(), lanes.end(), [](const Lane &lane) { return lane.ran; });
    };

    // How long one installation runs beside the others, so the kills spread over all of it.
    QVERIFY(runAll());
    qint64 spanUs = 2000;
    for (Lane &lane : lanes) {
        QCOMPARE(lane.exitCode, 0);
        QCOMPARE(FixtureDb::rows(lane.dbFile(), kPassword), complete);
        spanUs = qMax(spanUs, lane.installUs);
        QVERIFY(reset(lane));
    }

    QRandomGenerator random(20261223);
    int outcomes[3] = {0, 0, 0}; // neither, rows without the number, both
    int kills = 0;
    QElapsedTimer clock;
    clock.start();
    while (kills < 300 && clock.elapsed() < 25000) {
        // A lane whose kill left rows without the number gets the next update whole.
        for (Lane &lane : lanes)
            lane.killAfterUs = lane.killAfterUs == -2 ? -1 : qint64(random.bounded(quint32(spanUs)));
        QVERIFY(runAll());
        for (Lane &lane : lanes) {
            const bool killed = lane.killAfterUs >= 0;
            kills += killed ? 1 : 0;
            const QString number = lane.number();
            const FixtureDb::Rows rows = FixtureDb::rows(lane.dbFile(), kPassword);
            const QString where = QStringLiteral("run %1 (%2): version %3 with %4 rows, exit %5")
                                      .arg(kills)
                                      .arg(killed ? QStringLiteral("killed") : QStringLiteral("whole"))
                                      .arg(number)
                                      .arg(rows.size())
                                      .arg(lane.exitCode);
            if (!killed) {
                QVERIFY2(
                    lane.exitCode == 0 && rows == complete && number == QLatin1String("10"),
                    qPrintable(where + QStringLiteral(": the update after the kill did not end with each line once")));
                QVERIFY(reset(lane));
            } else if (rows == before && number == QLatin1String("9")) {
                ++outcomes[0];
            } else if (rows == complete && number == QLatin1String("9")) {
                ++outcomes[1];
                lane.killAfterUs = -2;
            } else if (rows == complete && number == QLatin1String("10")) {
                ++outcomes[2];
                QVERIFY(reset(lane));
            } else {
                QFAIL(qPrintable(where + QStringLiteral(": neither the old state nor the new one")));
            }
        }
    }
    qInfo("%d kills over %lld us: %d before the commit, %d between commit and number, %d after", kills, spanUs,
          outcomes[0], outcomes[1], outcomes[2]);
}

QTEST_GUILESS_MAIN(TestSignatureInstaller)
#include "tst_signatureinstaller.moc"
