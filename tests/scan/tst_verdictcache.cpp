// Clean verdicts remembered between scans: a remembered verdict must never hide a file that
// changed, or a signature that came in since. Runs the console scanner on real files.
#include "fixturedb.h"
#include "sandbox.h"
#include "testfiles.h"

#include "scan/verdictcache.h"
#include "settings/appconfig.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

namespace {

// Two contents of the same size: one the signatures list, one they do not.
const QByteArray kThreat = QByteArray("planted threat, listed by its digest in the fixture set").leftJustified(64, '#');
// Both texts are shorter than 64 characters, so the padding brings each to exactly 64 bytes.
// leftJustified() does not cut longer text, so wording past that length would break the equal
// sizes the tests rely on.
const QByteArray kClean = QByteArray("an ordinary file of the same size as the threat").leftJustified(64, '.');

using TestFiles::md5;

// What one finished scanner process left behind. A -1 means there was nothing to read: the process
// did not end normally, or its output had no summary number.
struct Run
{
    int exitCode = -1;
    QStringList found;
    int remembered = -1; // "Remembered clean" of the summary
    QString output;
};

// The whole timespec is kept, nanoseconds included, so that setModificationTime() can put back
// exactly the same value.
struct timespec modificationTime(const QString &path)
{
    struct stat st;
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mtim;
}

// Sets the access time to the same value too. The call itself moves the file's status-change time
// to the present, and that time cannot be set back this way.
void setModificationTime(const QString &path, const struct timespec &mtime)
{
    const struct timespec times[2] = {mtime, mtime};
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
}

// Rewrites the content in place, then gives the file back its size and modification time:
// only the status-change time tells.
void rewriteKeepingTimes(const QString &path, const QByteArray &content)
{
    const struct timespec mtime = modificationTime(path);
    QFile file(path);
    // ReadWrite keeps the file and its inode and does not truncate, so the new content must be as
    // long as the old. A shorter one would leave the old tail in place.
    QVERIFY(file.open(QIODevice::ReadWrite));
    file.write(content);
    // Closing flushes the buffered write. It has to come before the time is put back, or the late
    // write would stamp the file anew.
    file.close();
    setModificationTime(path, mtime);
}

} // namespace

// The tests share one sandbox, one file tree and one signature database path. The first group runs
// the scanner as a process on the tree; the later ones use VerdictCache directly, each with a file
// name of its own in the sandbox root.
class TestVerdictCache : public QObject
{
    Q_OBJECT

private:
    Sandbox *m_sandbox = nullptr;
    QString m_db;

    QString cacheFile() const { return VerdictCache::fileIn(m_sandbox->appDir()); }
    QString path(const QString &relative) const { return m_sandbox->root() + QStringLiteral("/tree/") + relative; }

    // Also called in the middle of a test, to exchange the set between two scans.
    void writeSignatures(const FixtureDb::Rows &rows)
    {
        QVERIFY(FixtureDb::create(m_db, AppConfig::defaults().databasePassword, rows));
    }

    // Returns without waiting, so that two scanners can run at the same time. The caller hands the
    // process to collect(), which deletes it; the parent only covers a test that stops in between.
    QProcess *start(const QStringList &arguments)
    {
        auto *process = new QProcess(this);
        process->setProcessEnvironment(m_sandbox->environment());
        process->start(Sandbox::buildAppDir() + QStringLiteral("/brevald-scan"),
                       QStringList({QStringLiteral("--database"), m_db}) + arguments);
        return process;
    }
    // Waits up to a minute, then parses and deletes the process. A crash or a timeout leaves
    // exitCode at -1, which no expected code equals.
    static Run collect(QProcess *process)
    {
        Run run;
        if (process->waitForFinished(60000) && process->exitStatus() == QProcess::NormalExit)
            run.exitCode = process->exitCode();
        // Error output is joined to the normal output, so a test can look for warnings in the same
        // string.
        run.output = QString::fromUtf8(process->readAllStandardOutput() + process->readAllStandardError());
        // Whole lines are kept, path and signature name included, so they compare directly with
        // what found() builds.
        for (const QString &line : run.output.split(QLatin1Char('\n'))) {
            if (line.endsWith(QLatin1String(" FOUND")))
                run.found << line;
        }
        const QRegularExpressionMatch m
            = QRegularExpression(QStringLiteral("Remembered clean: (\\d+)")).match(run.output);
        if (m.hasMatch())
            run.remembered = m.captured(1).toInt();
        delete process;
        return run;
    }
    // Runs one scan to its end. The options go before the folder, and the process has exited
    // before this returns, so its memory file can be looked at straight away.
    Run scan(const QString &folder, const QStringList &arguments = QStringList())
    {
        return collect(start(arguments + QStringList {path(folder)}));
    }

    // "Planted" is the name that the tests give their signatures in writeSignatures().
    QString found(const QString &relative) const { return path(relative) + QStringLiteral(": Planted FOUND"); }

private slots:
    void initTestCase()
    {
        // The sandbox comes first: m_db and path() are both built from its root.
        m_sandbox = new Sandbox(QStringLiteral("brevald"));
        m_db = m_sandbox->root() + QStringLiteral("/signatures.db");
        // Four files with the same clean content. Three are changed later in the test;
        // untouched.exe stays as the control whose verdict must survive.
        for (const char *name : {"rewritten.exe", "renamed-over.exe", "linked.exe", "untouched.exe"})
            TestFiles::writeFile(path(QStringLiteral("changed/") + QLatin1String(name)), kClean);
        TestFiles::writeFile(path(QStringLiteral("changed/threat.exe")), kThreat);
        // A hard link gives one inode two names, so writing through the .txt name changes
        // linked.exe without its own name ever being opened.
        QVERIFY(::link(QFile::encodeName(path(QStringLiteral("changed/linked.exe"))).constData(),
                       QFile::encodeName(path(QStringLiteral("changed/linked.exe.link.txt"))).constData())
                == 0);
        TestFiles::writeFile(path(QStringLiteral("plain/a.exe")), kClean);
        // The extra letter gives b.exe a digest of its own, so that a signature for kClean matches
        // a.exe alone.
        TestFiles::writeFile(path(QStringLiteral("plain/b.exe")), kClean + "b");
        TestFiles::writeFile(path(QStringLiteral("plain/t.exe")), kThreat);
        // The number at the end makes 50 different clean contents, beside one threat.
        for (int i = 0; i < 50; ++i)
            TestFiles::writeFile(path(QStringLiteral("many/f%1.exe").arg(i)), kClean + QByteArray::number(i));
        TestFiles::writeFile(path(QStringLiteral("many/t.exe")), kThreat);
        // Only a file whose times lie a while back is remembered.
        QThread::msleep(VerdictCache::kSettleNs / 1000000 + 100);
    }
    void cleanupTestCase() { delete m_sandbox; }

    // Runs before each test function and each data row. Without the removal a first scan would
    // find verdicts of an earlier test, and without the rewrite the signature added by
    // newSignatureForgetsEveryVerdict() would stay.
    void init()
    {
        QFile::remove(cacheFile());
        writeSignatures({{QStringLiteral("Planted"), md5(kThreat)}});
    }

    // Every way a file can come to hold other content under its old name, size and
    // modification time; each is found by the scan after the change.
    void changedFilesAreJudgedAgain()
    {
        struct Case
        {
            const char *file;
            std::function<void(const QString &)> change;
        };
        const QVector<Case> cases = {
            {"changed/rewritten.exe", [](const QString &p) { rewriteKeepingTimes(p, kThreat); }},
            {"changed/renamed-over.exe",
             [](const QString &p) {
                 // The replacement is a second file with its own inode, written beside the old one
                 // so that the rename stays within one file system.
                 const QString other = p + QStringLiteral(".new");
                 TestFiles::writeFile(other, kThreat);
                 // The time is set before the rename, which carries the inode over with its
                 // modification time. The scanned name thus goes from old to new content with no
                 // visible step in that time.
                 setModificationTime(other, modificationTime(p));
                 QVERIFY(::rename(QFile::encodeName(other).constData(), QFile::encodeName(p).constData()) == 0);
             }},
            // The other name is not a scanned kind: only the scanned name's key can tell.
            {"changed/linked.exe",
             [](const QString &p) { rewriteKeepingTimes(p + QStringLiteral(".link.txt"), kThreat); }},
        };
        const QStringList threatOnly = {found(QStringLiteral("changed/threat.exe"))};
        Run run = scan(QStringLiteral("changed"));
        QCOMPARE(run.found, threatOnly);
        // init() removed the memory, so the first scan judges every file itself.
        QCOMPARE(run.remembered, 0);
        run = scan(QStringLiteral("changed"));
        QCOMPARE(run.found, threatOnly); // a threat is never remembered as clean
        // Three changed-to-be files and untouched.exe make 4. This also proves that old clean
        // verdicts exist for the changes below to invalidate; without them the last scan would
        // show nothing.
        QCOMPARE(run.remembered, cases.size() + 1);

        for (const Case &c : cases)
            c.change(path(QLatin1String(c.file)));
        run = scan(QStringLiteral("changed"));
        QStringList expected = threatOnly;
        for (const Case &c : cases)
            expected << found(QLatin1String(c.file));
        // The order in which files are reported is not part of the test, so both lists are sorted
        // before they are compared.
        run.found.sort();
        expected.sort();
        QCOMPARE(run.found, expected);
        QCOMPARE(run.remembered, 1); // untouched.exe
    }

    void newSignatureForgetsEveryVerdict()
    {
        // The first scan fills the memory and the second uses it: a.exe and b.exe count, t.exe as
        // a threat does not.
        scan(QStringLiteral("plain"));
        QCOMPARE(scan(QStringLiteral("plain")).remembered, 2);

        // An update lists the content of a.exe, which nobody touched.
        writeSignatures({{QStringLiteral("Planted"), md5(kThreat)}, {QStringLiteral("Planted"), md5(kClean)}});
        Run run = scan(QStringLiteral("plain"));
        run.found.sort();
        QCOMPARE(run.found, QStringList({found(QStringLiteral("plain/a.exe")), found(QStringLiteral("plain/t.exe"))}));
        // b.exe is judged again as well, though neither its file nor its verdict changed: a
        // different signature set drops the whole memory, not just the files it newly lists.
        QCOMPARE(run.remembered, 0);
        QCOMPARE(scan(QStringLiteral("plain")).remembered, 1); // b.exe, judged again under the new set
    }

    void noCacheNeitherReadsNorWrites()
    {
        const QStringList threat = {found(QStringLiteral("plain/t.exe"))};
        // Starts without a memory, so a file found afterwards could only have been written by this
        // run.
        Run run = scan(QStringLiteral("plain"), {QStringLiteral("--no-cache")});
        QCOMPARE(run.found, threat);
        QVERIFY(!QFile::exists(cacheFile()));
        // An ordinary scan fills the memory, so that the next run has something it must leave
        // unread. The expected 0 is also a number in the summary, as a missing line would give -1.
        scan(QStringLiteral("plain"));
        run = scan(QStringLiteral("plain"), {QStringLiteral("--no-cache")});
        QCOMPARE(run.remembered, 0);
        QCOMPARE(run.found, threat);
    }

    // The number selects the case in the switch of the test, where the default branch builds the
    // foreign file.
    void damagedMemoryIsRebuilt_data()
    {
        QTest::addColumn<int>("damage");
        QTest::newRow("empty") << 0;
        QTest::newRow("truncated") << 1;
        QTest::newRow("one byte changed") << 2;
        QTest::newRow("foreign file") << 3;
    }
    void damagedMemoryIsRebuilt()
    {
        QFETCH(int, damage);
        // A real scan writes the file first, so the damage is done to the scanner's own format.
        scan(QStringLiteral("plain"));
        QFile file(cacheFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray bytes = file.readAll();
        file.close();
        switch (damage) {
        case 0:
            bytes.clear();
            break;
        case 1:
            bytes.chop(bytes.size() / 2);
            break;
        case 2:
            // Flips the lowest bit of the byte 40 from the end. The length stays right, so only a
            // check of the content can notice.
            bytes[bytes.size() - 40] = char(bytes.at(bytes.size() - 40) ^ 0x01);
            break;
        default:
            // 19 bytes repeated 20 times give 380 bytes of well-formed text in another format, so
            // the file is refused for more than being short.
            bytes = QByteArray("[General]\nnot=ours\n").repeated(20);
            break;
        }
        TestFiles::writeFile(cacheFile(), bytes);

        const Run run = scan(QStringLiteral("plain"));
        // Damage to the memory does not fail the scan: the exit code is 1, as in the other scans
        // that find a threat.
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.found, QStringList {found(QStringLiteral("plain/t.exe"))});
        // Nothing is salvaged. Even the half left by the truncation counts for no file.
        QCOMPARE(run.remembered, 0);
        QCOMPARE(scan(QStringLiteral("plain")).remembered, 2); // written whole again
    }

    // Two scanners at once each write a whole memory; neither fails and the file stays one
    // that the next scan can use.
    void twoScansAtOnce()
    {
        const QStringList threat = {found(QStringLiteral("many/t.exe"))};
        QElapsedTimer clock;
        clock.start();
        // Ends after ten rounds or once 8 seconds have passed, whichever is first. The clock is
        // read only between rounds, so a round that has begun is completed.
        for (int round = 0; round < 10 && clock.elapsed() < 8000; ++round) {
            // Both are started before either is collected, or they would run one after the other.
            // Limiting the second to one thread makes the two differ in pace.
            QProcess *a = start({path(QStringLiteral("many"))});
            QProcess *b = start({QStringLiteral("--threads"), QStringLiteral("1"), path(QStringLiteral("many"))});
            const Run ra = collect(a);
            const Run rb = collect(b);
            QCOMPARE(ra.exitCode, 1);
            QCOMPARE(rb.exitCode, 1);
            QCOMPARE(ra.found, threat);
            QCOMPARE(rb.found, threat);
            QVERIFY2(!ra.output.contains(QLatin1String("cannot keep")), qPrintable(ra.output));
            QVERIFY2(!rb.output.contains(QLatin1String("cannot keep")), qPrintable(rb.output));
        }
        // All 50 clean files are known, so the file left by the last round is whole and not a
        // mixture of two writers.
        QCOMPARE(scan(QStringLiteral("many")).remembered, 50);
    }

    // The memory keeps the most recently used verdicts when it is full.
    void leastRecentlyUsedGoFirst()
    {
        const QString file = m_sandbox->root() + QStringLiteral("/lru.cache");
        const std::int64_t later = VerdictCache::now();
        // Keys that differ only in their inode stand for different files; no real file is needed.
        auto key = [](std::uint64_t inode) {
            VerdictCache::Key k;
            k.inode = inode;
            k.size = 1;
            return k;
        };
        {
            // Room for three verdicts, under a signature set called "set". The block ends this
            // cache before the file is loaded by another.
            VerdictCache cache(file, "set", 3);
            QVERIFY(cache.load());
            for (std::uint64_t i = 1; i <= 3; ++i)
                cache.rememberClean(key(i), later);
            // Asking counts as use. The order from oldest to newest was 1, 2, 3 and becomes 2, 3,
            // 1, so the fourth verdict pushes out 2; without this line it would be 1.
            QVERIFY(cache.isClean(key(1)));
            cache.rememberClean(key(4), later);
            QVERIFY(cache.save());
        }
        VerdictCache cache(file, "set", 3);
        QVERIFY(cache.load());
        QCOMPARE(cache.size(), std::size_t(3));
        QVERIFY(cache.isClean(key(1)));
        QVERIFY(!cache.isClean(key(2)));
        QVERIFY(cache.isClean(key(3)));
        QVERIFY(cache.isClean(key(4)));

        // The file was saved for "set". Under another set name loading still succeeds, but the
        // verdicts are not taken over.
        VerdictCache other(file, "another set", 3);
        QVERIFY(other.load());
        QVERIFY(!other.isClean(key(1)));
    }

    // A verdict holds a week from when it was judged, also across a save and a load; one
    // judged at a time still to come (a clock set back) holds not at all.
    void verdictsExpire()
    {
        const QString file = m_sandbox->root() + QStringLiteral("/expiry.cache");
        const std::int64_t judged = VerdictCache::now();
        VerdictCache::Key key;
        key.inode = 7;
        key.size = 1;
        {
            VerdictCache cache(file, "set");
            QVERIFY(cache.load());
            cache.rememberClean(key, judged);
            QVERIFY(cache.save());
        }
        struct Case
        {
            std::int64_t at;
            bool clean;
        };
        // The lifetime excludes its end: one nanosecond before it the verdict holds, at exactly
        // kLifetimeNs it does not. The last case asks one second before the judging.
        for (const Case &c : {Case {judged, true}, Case {judged + VerdictCache::kLifetimeNs - 1, true},
                              Case {judged + VerdictCache::kLifetimeNs, false}, Case {judged - 1000000000, false}}) {
            // Loaded afresh for each case, so that an expired lookup cannot influence the next
            // one.
            VerdictCache cache(file, "set");
            QVERIFY(cache.load());
            QCOMPARE(cache.isClean(key, c.at), c.clean);
        }
    }

    // A remembered time is whatever the memory file holds, so any pair of times must give
    // the plain answer: clean only less than a week after it was judged, never before.
    void verdictsAtTheEndsOfTheClock_data()
    {
        QTest::addColumn<qint64>("judged");
        QTest::addColumn<qint64>("at");
        QTest::addColumn<bool>("clean");
        const qint64 now = VerdictCache::now();
        // Half a lifetime above the smallest value: taking a whole lifetime off it would pass the
        // lower end of 64 bits. The distance from here to latest does not fit in a signed 64-bit
        // number either, so plain subtraction could wrap to a small age.
        const qint64 earliest = std::numeric_limits<qint64>::min() + VerdictCache::kLifetimeNs / 2;
        const qint64 latest = std::numeric_limits<qint64>::max();
        QTest::newRow("judged now, asked a second later") << now << now + 1000000000 << true;
        QTest::newRow("judged at the earliest, asked now") << earliest << now << false;
        QTest::newRow("judged at the earliest, asked at the latest") << earliest << latest << false;
        QTest::newRow("judged at the latest, asked at the earliest") << latest << earliest << false;
        QTest::newRow("judged now, asked at the earliest") << now << earliest << false;
    }
    void verdictsAtTheEndsOfTheClock()
    {
        QFETCH(qint64, judged);
        QFETCH(qint64, at);
        QFETCH(bool, clean);
        VerdictCache::Key key;
        // The file's times lie half a lifetime before even the earliest judging, so the settling
        // window does not interfere and the answer depends on judged and at alone.
        key.modified = key.changed = std::numeric_limits<std::int64_t>::min();
        VerdictCache cache(m_sandbox->root() + QStringLiteral("/clock.cache"), "set");
        cache.rememberClean(key, judged);
        QCOMPARE(cache.isClean(key, at), clean);
    }

    // The window follows the kernel's writeback settings, never below a minute; with the
    // flusher off nothing is remembered.
    void windowOfTheSystem_data()
    {
        QTest::addColumn<QByteArray>("expire"); // dirty_expire_centisecs; empty: not there
        QTest::addColumn<QByteArray>("writeback"); // dirty_writeback_centisecs
        QTest::addColumn<qint64>("seconds"); // -1: never remembered
        QTest::newRow("not readable") << QByteArray() << QByteArray() << qint64(60);
        // 3000 and 500 hundredths of a second are 30 s + 5 s = 35 s, which the minimum raises to
        // 60.
        QTest::newRow("kernel defaults") << QByteArray("3000\n") << QByteArray("500\n") << qint64(60);
        // 600 s + 5 s = 605 s, above the minimum and therefore used as it is.
        QTest::newRow("ten minutes to expire") << QByteArray("60000\n") << QByteArray("500\n") << qint64(605);
        QTest::newRow("flusher off") << QByteArray("3000\n") << QByteArray("0\n") << qint64(-1);
        // The unreadable value counts as 30 s, and 6000 hundredths add 60 s, which makes 90. One
        // bad setting does not discard the other.
        QTest::newRow("not a number") << QByteArray("soon\n") << QByteArray("6000\n") << qint64(90);
    }
    void windowOfTheSystem()
    {
        QFETCH(QByteArray, expire);
        QFETCH(QByteArray, writeback);
        QFETCH(qint64, seconds);
        const QString vm = m_sandbox->root() + QStringLiteral("/proc/sys/vm/");
        // The rows share one sandbox, so the files of the previous row must go; otherwise "not
        // readable" would read them.
        QFile::remove(vm + QStringLiteral("dirty_expire_centisecs"));
        QFile::remove(vm + QStringLiteral("dirty_writeback_centisecs"));
        if (!expire.isEmpty()) {
            TestFiles::writeAll(vm + QStringLiteral("dirty_expire_centisecs"), expire);
            TestFiles::writeAll(vm + QStringLiteral("dirty_writeback_centisecs"), writeback);
        }
        // The variable would override the window under test. It is out of the way only while the
        // cache is constructed, so the window has to be settled by then, and is put back for the
        // tests that follow.
        const QByteArray testWindow = qgetenv("BREVALD_VERDICT_WINDOW_MS");
        qunsetenv("BREVALD_VERDICT_WINDOW_MS");
        VerdictCache cache(m_sandbox->root() + QStringLiteral("/window.cache"), "set");
        qputenv("BREVALD_VERDICT_WINDOW_MS", testWindow);
        QCOMPARE(cache.windowNs(), seconds < 0 ? std::int64_t(-1) : std::int64_t(seconds) * 1000000000);

        // A file whose times lie just inside the window is not remembered; just outside, it is.
        const std::int64_t now = VerdictCache::now();
        VerdictCache::Key inside, outside;
        inside.inode = 1;
        outside.inode = 2;
        // With the flusher off windowNs() is -1 and no use as a distance. An hour takes its place,
        // to show that even a file left alone that long is not remembered.
        const std::int64_t window = seconds < 0 ? 3600LL * 1000000000 : cache.windowNs();
        // One second to either side of the edge: for a window of 605 s the two files are 604 s and
        // 606 s old.
        inside.modified = inside.changed = now - window + 1000000000;
        outside.modified = outside.changed = now - window - 1000000000;
        cache.rememberClean(inside, now);
        cache.rememberClean(outside, now);
        QVERIFY(!cache.isClean(inside, now));
        QCOMPARE(cache.isClean(outside, now), seconds >= 0);
    }
};

// Runs on a core application without a display. The moc file is included at the end because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestVerdictCache)
#include "tst_verdictcache.moc"
