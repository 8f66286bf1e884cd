// The GUI-free parts of the engine: the signature index against the plain substring rule,
// the chunked digest, the folder walk against the directory iterator it stands in for, and
// the drive roots of a full scan, and the folder scan on one thread or many.
#include "platform/filesystems.h"
#include "sandbox.h"
#include "testfiles.h"
#include "scan/filedigest.h"
#include "scan/folderscan.h"
#include "scan/folderwalk.h"
#include "scan/scanrules.h"
#include "scan/signatureset.h"
#include "scan/verdictcache.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using TestFiles::md5;
using TestFiles::place;
using TestFiles::writeFile;

// The rule the index must reproduce: every entry that contains the text counts once.
int bruteForceCount(const QStringList &entries, const QString &text)
{
    int count = 0;
    for (const QString &entry : entries) {
        // An entry that holds the text twice still counts once, as when a joined entry repeats one
        // digest. An empty or null text is contained in every string, so it counts the whole list,
        // null entries included.
        if (entry.contains(text))
            ++count;
    }
    return count;
}

// Gives 32 lower-case hex digits made of 16 random bytes. It takes all its numbers from the
// caller's generator, so a fixed seed gives the same digests in the same order on every run.
QString randomDigest(QRandomGenerator &random)
{
    QByteArray bytes(16, Qt::Uninitialized);
    for (char &b : bytes)
        b = char(random.bounded(256));
    // A few digests share their first bytes, so probe runs and clusters are exercised.
    if (random.bounded(4) == 0)
        bytes[0] = bytes[1] = 0;
    return QString::fromLatin1(bytes.toHex());
}

// A tree with what every rule of the folder scan acts on: planted threats (one listed
// twice) among clean files in nested folders, more files than the pool holds in flight,
// excluded files and folders, a large file, one above the folder-scan limit and a pipe.
struct ScanTree
{
    QString root;
    SignatureSet signatures;
    QSet<QString> excludedFiles;
    QSet<QString> excludedFolders;

    explicit ScanTree(const QString &at)
        : root(at)
    {
        for (int i = 0; i < 700; ++i) {
            // The remainders by 7 and by 3 spread the files over 21 folders: file 53 goes to
            // d4/e2, files 8 and 29 both to d1/e2.
            const QString folder = root + QStringLiteral("/d%1/e%2").arg(i % 7).arg(i % 3);
            // True for 0, 53, 106 and so on up to 689, which makes 14 threats and leaves 686 clean
            // files. The tests count on these numbers, so a change of 700 or 53 must be carried
            // over to them.
            const bool threat = i % 53 == 0;
            writeFile(folder + QStringLiteral("/f%1.exe").arg(i), threat ? QByteArray("evil") : QByteArray::number(i));
        }
        writeFile(root + QStringLiteral("/twice.dll"), "twice");
        // Holds the content of a planted threat, so a scan that missed the exclusion would tell
        // one match too many. The file in the excluded folder below works the same way.
        writeFile(root + QStringLiteral("/skip.exe"), "evil");
        writeFile(root + QStringLiteral("/d1/e2/excluded/a.exe"), "evil");
        // The last four bytes come after 3 MiB of filler, so a digest of only the beginning would
        // not match the signature appended for this file.
        writeFile(root + QStringLiteral("/large.exe"), QByteArray(3 << 20, 'L') + "evil");
        // Sized to exactly the limit, which already counts as too large: the scan is expected to
        // tell this file with kind 1 and no matches. Resizing an empty file writes no data, so it
        // costs little disk space.
        QFile over(root + QStringLiteral("/over.exe"));
        if (over.open(QIODevice::WriteOnly))
            over.resize(ScanRules::kFolderScanLimit);
        ::mkfifo(QFile::encodeName(root + QStringLiteral("/pipe.exe")).constData(), 0600);
        excludedFiles << root + QStringLiteral("/skip.exe");
        // This folder lies in d1/e2, which also receives ordinary files such as f8.exe, so the
        // scan has to enter the parent and still leave this one out.
        excludedFolders << root + QStringLiteral("/d1/e2/excluded");
        signatures.append(md5("evil"));
        signatures.append(md5("twice"));
        // Appended a second time on purpose: matches count entries of the set, not distinct
        // digests, so twice.dll must be told with 2.
        signatures.append(md5("twice"));
        signatures.append(md5(QByteArray(3 << 20, 'L') + "evil"));
    }
};

// What a scan told, in order: one line per question before an entry, one per entry told.
struct ScanRecord
{
    QStringList lines;
    // Counted apart from the lines, so that a scan answered from the cache can still be compared
    // line by line with one that read every file.
    int remembered = 0;
    bool completed = false;
};

// Runs one scan over the tree and writes down what its two callbacks are told. A null cache runs
// the scan without remembered verdicts. The number to stop at counts questions from 0, and the
// default of -1 never equals the counter, so the scan runs to its end.
ScanRecord recordScan(const ScanTree &tree, int threads, VerdictCache *cache, int stopAtEntry = -1)
{
    FolderScan::Settings settings;
    settings.threads = threads;
    settings.cache = cache;
    settings.excludedFiles = tree.excludedFiles;
    settings.excludedFolders = tree.excludedFolders;
    FolderScan scan(tree.signatures, settings);
    scan.addFolder(tree.root);
    ScanRecord record;
    int asked = 0;
    record.completed = scan.run(
        [&] {
            // With 10 to stop at, questions 0 to 9 are answered with true and each leaves a line;
            // the eleventh is refused before its line is added, so the record holds exactly ten
            // question marks.
            if (asked++ == stopAtEntry)
                return false;
            record.lines << QStringLiteral("?");
            return true;
        },
        [&](const FolderScan::Item &item) {
            record.remembered += item.remembered ? 1 : 0;
            // Kind, path, matches and size, parted by blanks: twice.dll gives "0 <root>/twice.dll
            // 2 5". The tests search for these exact texts, so order and separators must stay as
            // they are.
            record.lines << QStringLiteral("%1 %2 %3 %4")
                                .arg(int(item.kind))
                                .arg(item.entry.path)
                                .arg(item.matches)
                                .arg(item.size);
        });
    return record;
}

} // namespace

// Checks the engine's parts one after another, mostly by holding each against a simpler way to the
// same answer: a substring count, a digest of bytes in memory, Qt's directory iterator, a scan on
// one thread. Qt Test runs the private slots in the order they are declared, calling a slot once
// for each row of its _data function. The folder scan tests share one sandbox and one tree, which
// must not be altered once built; the other tests make their own folders or sandbox.
class TestScanEngine : public QObject
{
    Q_OBJECT

private:
    Sandbox *m_sandbox = nullptr;
    std::unique_ptr<ScanTree> m_tree;

    // Builds the tree on the first call and hands out the same one afterwards, so the wait for the
    // times to settle is paid once. The settle time is in nanoseconds; dividing by 1000000 gives
    // milliseconds, and 100 more are added as a margin.
    const ScanTree &settledTree()
    {
        if (!m_tree) {
            m_tree.reset(new ScanTree(m_sandbox->root() + QStringLiteral("/scan-tree")));
            // Clean verdicts are only remembered for files whose times have settled.
            QThread::msleep(VerdictCache::kSettleNs / 1000000 + 100);
        }
        return *m_tree;
    }

private slots:
    void initTestCase() { m_sandbox = new Sandbox; }
    void cleanupTestCase()
    {
        // Drops only the object in memory: ScanTree has no destructor that removes the files it
        // wrote below the sandbox root.
        m_tree.reset();
        delete m_sandbox;
    }

    // ---- signature index -------------------------------------------------------------

    void indexAgreesWithSubstringRule()
    {
        // The fixed seed makes each run draw the same digests, entries and queries, so a failure
        // can be repeated.
        QRandomGenerator random(20240611);
        for (int round = 0; round < 6; ++round) {
            QStringList pool;
            for (int i = 0; i < 400; ++i)
                pool << randomDigest(random);
            pool << QString(32, QLatin1Char('0')); // the digest the index keeps apart

            QStringList entries;
            SignatureSet set;
            // The six rounds hold 2000, 3500, 5000, 6500, 8000 and 9500 entries. With only 401
            // digests in the pool, each is drawn several times on average, so counts above one are
            // common.
            const int count = 2000 + round * 1500; // several foldings of the tail on the way
            // A loader's way: collected, then sorted once, then a few more one by one.
            const bool loaded = round % 2 == 1;
            // Rounds 1, 3 and 5 reserve and seal as a loader would; rounds 0, 2 and 4 only append.
            // Both ways must give the same counts.
            if (loaded)
                set.reserve(count);
            for (int i = 0; i < count; ++i) {
                const QString digest = pool.at(random.bounded(pool.size()));
                QString entry;
                // Values 0 to 5 each make one special form, and 6 to 11 fall to the default, so
                // about half of the entries are plain digests.
                switch (random.bounded(12)) {
                case 0:
                    // Still contains the digest, so a query for the plain digest must count it
                    // although the entry is not equal to it.
                    entry = digest + QLatin1Char(' ');
                    break; // trailing blank
                case 1:
                    entry = digest.toUpper();
                    break; // never matches
                case 2:
                    // The digest starts at the second character here, so an index that compared
                    // only the start of an entry would miss it.
                    entry = QLatin1String("x") + digest;
                    break;
                case 3:
                    entry = digest.left(20);
                    break; // too short
                case 4:
                    // Matches a query for either half. If both halves are the same digest, the
                    // entry still counts once.
                    entry = digest + pool.at(random.bounded(pool.size()));
                    break; // two in one
                case 5:
                    // A null entry adds to the size but contains nothing except the empty query.
                    entry = QString();
                    break;
                default:
                    entry = digest;
                    break; // plain, often repeated
                }
                entries << entry;
                set.append(entry);
                // Sealed right after the entry with index count - 20 is appended, which leaves 19
                // to come, so appending to a set that is already sealed is tested too.
                if (loaded && i == count - 20)
                    set.seal();
            }
            // Every append counts, be it a repeat, a fragment or a null string.
            QCOMPARE(set.size(), qsizetype(entries.size()));

            QStringList queries = pool;
            for (int i = 0; i < 50; ++i)
                queries << randomDigest(random); // absent
            // Queries that are no plain digest: upper case, the first 7 digits, 11 digits from the
            // middle, null, a digest with a blank and a run of zeros. A part of a digest has to be
            // found inside plain entries too, and the null query must count every entry.
            queries << pool.first().toUpper() << pool.first().left(7) << pool.at(3).mid(5, 11) << QString()
                    << pool.first() + QLatin1Char(' ') << QStringLiteral("0000");
            for (const QString &query : qAsConst(queries)) {
                const int expected = bruteForceCount(entries, query);
                QCOMPARE(set.matchCount(query), expected);
                unsigned char raw[16];
                // The overload that takes raw bytes is asked only when the query parses as a plain
                // digest, since only then may raw be used. It has to agree with the overload that
                // takes text alone.
                if (SignatureSet::parsePlainDigest(query, raw))
                    QCOMPARE(set.matchCount(raw, query), expected);
            }
        }
    }

    // Only 32 lower-case hex digits with nothing around them count as plain. Upper case or a
    // trailing blank sends an entry to the odd ones, which keep their order and their exact text,
    // while the size covers both kinds.
    void plainEntriesStayOutOfTheTextList()
    {
        SignatureSet set;
        set.append(QStringLiteral("0123456789abcdef0123456789abcdef"));
        set.append(QStringLiteral("0123456789ABCDEF0123456789ABCDEF"));
        set.append(QStringLiteral("0123456789abcdef0123456789abcdef "));
        QCOMPARE(set.size(), qsizetype(3));
        QCOMPARE(set.oddEntries(),
                 QStringList({QStringLiteral("0123456789ABCDEF0123456789ABCDEF"),
                              QStringLiteral("0123456789abcdef0123456789abcdef ")}));
        // Has to empty the plain entries as well as the odd ones; the query that follows would
        // find a plain digest left behind.
        set.clear();
        QVERIFY(set.isEmpty());
        QCOMPARE(set.matchCount(QStringLiteral("0123456789abcdef0123456789abcdef")), 0);
    }

    // ---- digest ----------------------------------------------------------------------

    void digestOfFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        const int kib = 1 << 10;
        const int mib = 1 << 20;
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("three bytes") << QByteArray("abc");
        // The sizes come in pairs, 128 KiB and 1 MiB exactly and each with one byte more, so a
        // last piece of a single byte is covered beside a file that ends on the boundary.
        QTest::newRow("128 KiB") << QByteArray(128 * kib, 'b');
        QTest::newRow("128 KiB and a byte") << QByteArray(128 * kib + 1, 'b');
        QTest::newRow("1 MiB") << QByteArray(mib, 'c');
        QTest::newRow("1 MiB and a byte") << QByteArray(mib + 1, 'd');
        // Seven bytes above 3 MiB, so the end falls on no round boundary. The low byte of i * 131
        // repeats every 256 bytes and i >> 9 changes every 512, so neighbouring stretches of the
        // content differ.
        QByteArray mixed(3 * mib + 7, Qt::Uninitialized);
        for (int i = 0; i < mixed.size(); ++i)
            mixed[i] = char((i * 131) ^ (i >> 9));
        QTest::newRow("several chunks") << mixed;
    }
    // Each content is digested from a file and from memory, and both must give the digest the test
    // helper computes.
    void digestOfFile()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString file = place(dir.filePath(QStringLiteral("f.bin")), content);
        const FileDigest::Result result = FileDigest::ofFile(file);
        QVERIFY(result.ok);
        QCOMPARE(result.hex, md5(content));
        QCOMPARE(result.size, qint64(content.size()));
        // The result carries the digest twice, as text and as 16 raw bytes, and the two must
        // describe the same value.
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(result.md5), 16).toHex(), result.hex.toLatin1());
        QCOMPARE(FileDigest::ofBytes(content), md5(content));
    }

    // A window answering during a long digest may judge another file meanwhile (a file the
    // real-time watch reports, a scan started from a menu): that digest must leave the one
    // it interrupted intact.
    void digestInterruptedByAnother()
    {
        QTemporaryDir dir;
        // Large enough that its digest pauses at least once, as pauses come by time: MD5 on
        // one core reads about 1 GB/s at best.
        QByteArray large(128 << 20, Qt::Uninitialized);
        // A pointer taken once spares the detach check that operator[] would make for each of the
        // 134217728 bytes.
        char *bytes = large.data();
        for (int i = 0; i < large.size(); ++i)
            bytes[i] = char((i * 131) ^ (i >> 9));
        const QString outer = place(dir.filePath(QStringLiteral("large.bin")), large);
        const QByteArray small("judged meanwhile");
        const QString inner = place(dir.filePath(QStringLiteral("small.bin")), small);
        int interruptions = 0;
        // Starts a second digest while the outer one is unfinished. Any buffer or digest state the
        // two shared would spoil the outer result. A failing QCOMPARE in here returns from the
        // lambda only, but the test is still marked as failed.
        const FileDigest::Pause pause = [&] {
            ++interruptions;
            QCOMPARE(FileDigest::ofFile(inner).hex, md5(small));
        };
        QCOMPARE(FileDigest::ofFile(outer, -1, pause).hex, md5(large));
        // Without a single pause the comparison above would pass and prove nothing about
        // interruption.
        QVERIFY(interruptions > 0);
    }

    // Covers a pipe, a link to it, a folder, a missing file and an empty name. Each must come back
    // as not ok, all of them within two seconds.
    void digestRefusesWhatIsNotARegularFile()
    {
        QTemporaryDir dir;
        const QString fifo = dir.filePath(QStringLiteral("pipe.exe"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        const QString link = dir.filePath(QStringLiteral("link.exe"));
        QVERIFY(QFile::link(fifo, link));

        QElapsedTimer clock;
        clock.start();
        QVERIFY(!FileDigest::ofFile(fifo).ok); // no writer: must not wait for one
        // The link itself is an ordinary link to a path that exists, so the refusal has to follow
        // from what it points to.
        QVERIFY(!FileDigest::ofFile(link).ok);
        // On Linux a folder can be opened for reading without an error, so a successful open is
        // not enough to accept a path.
        QVERIFY(!FileDigest::ofFile(dir.path()).ok);
        QVERIFY(!FileDigest::ofFile(dir.filePath(QStringLiteral("missing"))).ok);
        QVERIFY(!FileDigest::ofFile(QString()).ok);
        QVERIFY(clock.elapsed() < 2000);
    }

    // The limit is the first size refused, not the last accepted: 1000 bytes pass with a limit of
    // 1001 and are refused with 1000. The tooLarge flag tells this refusal from other failures.
    void digestSizeLimit()
    {
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("limit.bin")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(1000));
        file.close();
        QVERIFY(FileDigest::ofFile(file.fileName(), 1001).ok);
        const FileDigest::Result refused = FileDigest::ofFile(file.fileName(), 1000);
        QVERIFY(!refused.ok);
        QVERIFY(refused.tooLarge);
    }

    // Files whose size says nothing about the time a read takes: each is judged within the
    // size it had when it was opened, or refused, in bounded time.
    void digestReadsOnlyWhatItDecided_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("sparse 20 GiB") << QStringLiteral("sparse");
        QTest::newRow("link to /proc/self/pagemap") << QStringLiteral("pagemap");
        QTest::newRow("growing while read") << QStringLiteral("growing");
    }
    void digestReadsOnlyWhatItDecided()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("x.exe"));
        const QByteArray native = QFile::encodeName(file);
        // 512 MiB, or 536870912 bytes: the size the growing file has at first and the size its
        // result must report.
        constexpr qint64 kStart = qint64(512) << 20;
        // Atomic because the test thread sets it while the growing thread reads it.
        std::atomic<bool> stop {false};
        std::thread grower;
        if (kind == QLatin1String("pagemap")) {
            // The file system reports this file as a regular one of size 0, though reading it
            // yields data for the whole address space. The kind and the size from stat are
            // therefore not enough to refuse it.
            QVERIFY(QFile::link(QStringLiteral("/proc/self/pagemap"), file));
        } else {
            const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            QVERIFY(fd >= 0);
            // Setting the length leaves a hole that reads as zeros, so even the 20 GiB file takes
            // up next to no disk space.
            QCOMPARE(::ftruncate(fd, kind == QLatin1String("sparse") ? qint64(20) << 30 : kStart), 0);
            ::close(fd);
        }
        if (kind == QLatin1String("growing")) {
            // Holes, not data: the file grows by 256 MiB a millisecond without filling a disk.
            grower = std::thread([&] {
                // Gives the digest time to open the file while it still has its first size. If
                // growth came before the open, the size checked at the end would be larger than
                // kStart.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                QElapsedTimer clock;
                clock.start();
                // Ends on the stop flag, after 15 seconds or at 64 GiB, whichever comes first.
                // From 512 MiB in steps of 256 MiB the last bound is met after 254 steps.
                for (qint64 size = kStart; !stop && clock.elapsed() < 15000 && size < (qint64(64) << 30);) {
                    size += qint64(256) << 20;
                    if (::truncate(native.constData(), size) != 0)
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        }
        QElapsedTimer clock;
        clock.start();
        const FileDigest::Result single = FileDigest::ofFile(file, ScanRules::kSingleFileLimit);
        const qint64 elapsed = clock.elapsed();
        // The thread must be stopped and joined before any check, because a failing QVERIFY
        // returns at once: destroying a thread that is still joinable ends the program, and the
        // thread uses local variables of this function.
        stop = true;
        if (grower.joinable())
            grower.join();
        // The bound lies above the 15 seconds the file may keep growing, so a digest that ran on
        // with the file has room to be reported by this check.
        QVERIFY2(elapsed < 20000, qPrintable(QString::number(elapsed)));
        if (kind == QLatin1String("sparse")) {
            QVERIFY(!single.ok);
            QVERIFY(single.tooLarge);
            // The lower-level result must be the same for the limit the folder scan uses, not just
            // for that of a single file.
            QVERIFY(FileDigest::ofFile(file, ScanRules::kFolderScanLimit).tooLarge);
        } else if (kind == QLatin1String("pagemap")) {
            QVERIFY(!single.ok);
            QVERIFY(single.notRegular);
        } else {
            QVERIFY(single.ok);
            // The digest covers the 512 MiB present at the open, although the file was many times
            // larger by the end.
            QCOMPARE(single.size, kStart);
        }
    }

    // ---- folder walk -----------------------------------------------------------------

    // The walk must return exactly what the recursive directory iterator with the twelve
    // name filters and the default entry filter returns, in the same order.
    void walkMatchesDirectoryIterator()
    {
        QTemporaryDir dir;
        const QString root = dir.path();
        // Mixes upper and lower case, names with a second extension, hidden files and folders,
        // names without an extension and a folder whose own name looks like a program.
        const QStringList files = {QStringLiteral("a.exe"),
                                   QStringLiteral("Report.DOCX"),
                                   QStringLiteral("setup.exe.txt"),
                                   QStringLiteral("x.Js"),
                                   QStringLiteral("noext"),
                                   QStringLiteral(".hidden.exe"),
                                   QStringLiteral("b.tmp"),
                                   QStringLiteral("sub/c.dll"),
                                   QStringLiteral("sub/deeper/d.bin"),
                                   QStringLiteral("sub/deeper/e.XLS"),
                                   QStringLiteral("sub/deeper/f.xlsx.bak"),
                                   QStringLiteral(".hiddendir/g.exe"),
                                   QStringLiteral("tools.exe/h.vbs"),
                                   QStringLiteral("tools.exe/inner.bat"),
                                   QStringLiteral("weird name \u00e9.JAR"),
                                   QStringLiteral("sub/.x/y.doc"),
                                   QStringLiteral("exe"),
                                   QStringLiteral("z.docx")};
        for (const QString &file : files)
            place(root + QLatin1Char('/') + file, "x");
        // An empty folder with a matching name: there is nothing in it to return, so only the
        // folder itself can appear.
        QDir().mkpath(root + QStringLiteral("/empty.bin"));
        QVERIFY(QFile::link(root + QStringLiteral("/a.exe"), root + QStringLiteral("/link-to-file.exe")));
        QVERIFY(QFile::link(root + QStringLiteral("/sub"), root + QStringLiteral("/link-to-dir.dll")));
        QVERIFY(QFile::link(root + QStringLiteral("/sub"), root + QStringLiteral("/link-to-dir")));
        // The target need not exist for the link to be made, which leaves an entry with a matching
        // name and nothing behind it.
        QVERIFY(QFile::link(root + QStringLiteral("/gone"), root + QStringLiteral("/dangling.exe")));
        QCOMPARE(::mkfifo(QFile::encodeName(root + QStringLiteral("/pipe.exe")).constData(), 0600), 0);
        const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const QByteArray socketPath = QFile::encodeName(root + QStringLiteral("/s.bin"));
        // A socket address has room for only a short path, and the strict comparison keeps a byte
        // for the ending zero. With a longer temporary path the socket is left out; both walks
        // then see the same smaller tree, so the test still holds.
        if (socketPath.size() < int(sizeof address.sun_path)) {
            std::memcpy(address.sun_path, socketPath.constData(), size_t(socketPath.size()));
            QCOMPARE(::bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        }

        QStringList expected;
        // Without the flag to follow links, the iterator does not descend into linked folders, so
        // the walk must not do so either.
        QDirIterator it(root, FolderWalk::nameFilters(), QDir::NoFilter, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            // Path, folder mark and parent folder go into one text, so a single list comparison
            // checks all three along with the order.
            expected << it.fileInfo().absoluteFilePath()
                    + (it.fileInfo().isDir() ? QStringLiteral(" [dir]") : QString()) + QStringLiteral(" in ")
                    + it.fileInfo().absolutePath();
        }
        QStringList seen;
        FolderWalk walk(root);
        while (walk.hasNext()) {
            QVERIFY(walk.hasNext()); // asking again does not skip an entry
            const FolderWalk::Entry entry = walk.next();
            seen << entry.path + (entry.isDir ? QStringLiteral(" [dir]") : QString()) + QStringLiteral(" in ")
                    + entry.folder;
            // The path as text and the path in the file system's encoding must name the same file,
            // also for the name with an accented letter.
            QCOMPARE(QFile::encodeName(entry.path), entry.nativePath);
            QCOMPARE(entry.name, QFileInfo(entry.path).fileName());
        }
        ::close(sock);
        QCOMPARE(seen, expected);
        // The two checks from here on do not depend on the iterator: a folder with a matching name
        // is returned itself, and a pipe is not.
        QVERIFY(seen.contains(root + QStringLiteral("/tools.exe [dir] in ") + root));
        QVERIFY(!seen.join(QLatin1Char('\n')).contains(QLatin1String("pipe.exe")));
    }

    void walkNeverEntersPrunedFolders()
    {
        QTemporaryDir dir;
        const QString root = dir.path();
        place(root + QStringLiteral("/keep/a.exe"), "x");
        place(root + QStringLiteral("/virtual/b.exe"), "x");
        place(root + QStringLiteral("/virtual/deep/c.exe"), "x");
        QStringList seen;
        // The second argument lists the folders to leave out. Both b.exe and deep/c.exe must be
        // missing, so nothing below such a folder is reached.
        FolderWalk walk(root, {root + QStringLiteral("/virtual")});
        while (walk.hasNext())
            seen << walk.next().path;
        QCOMPARE(seen, QStringList {root + QStringLiteral("/keep/a.exe")});

        // Below a pruned folder only what lies further down is pruned.
        FolderWalk inside(root + QStringLiteral("/virtual/deep"), {root + QStringLiteral("/virtual")});
        // The walk starts at a folder below the pruned one, and that start is not itself pruned.
        QVERIFY(inside.hasNext());
        QCOMPARE(inside.next().path, root + QStringLiteral("/virtual/deep/c.exe"));
        // With false as the third argument the walk returns nothing, although the folder exists
        // and holds a.exe.
        FolderWalk refused(root + QStringLiteral("/keep"), {}, false);
        QVERIFY(!refused.hasNext());
        FolderWalk missing(root + QStringLiteral("/nothing-here"));
        QVERIFY(!missing.hasNext());
    }

    // ---- folder scan ---------------------------------------------------------------

    // The pool only moves where digests are computed: every configuration tells the same
    // entries, verdicts and sizes, in the same order, as one thread reading each file in turn.
    void folderScanAgreesOnAnyNumberOfThreads_data()
    {
        QTest::addColumn<int>("threads");
        QTest::addColumn<bool>("remember");
        QTest::newRow("one thread") << 1 << false;
        QTest::newRow("four threads") << 4 << false;
        QTest::newRow("one thread, remembered") << 1 << true;
        QTest::newRow("four threads, remembered") << 4 << true;
    }
    // The first row builds the reference and checks it against known facts; later rows reuse it,
    // as it is static. Rows that remember scan twice: once to fill a new cache, once to be
    // answered from it.
    void folderScanAgreesOnAnyNumberOfThreads()
    {
        QFETCH(int, threads);
        QFETCH(bool, remember);
        const ScanTree &tree = settledTree();
        static ScanRecord reference;
        if (reference.lines.isEmpty()) {
            reference = recordScan(tree, 1, nullptr);
            const QString twice = QStringLiteral("0 %1/twice.dll 2 5").arg(tree.root);
            QVERIFY(reference.lines.contains(twice));
            // The text " 1 " with blanks on both sides can only be the match count: the kind has
            // no blank before it and the size none after it. So over.exe, which starts with "1 ",
            // is not counted, nor is twice.dll with its 2.
            QCOMPARE(reference.lines.filter(QStringLiteral(" 1 ")).size(), 14 + 1); // 700/53 rounded up, large.exe
            QVERIFY(!reference.lines.join(QLatin1Char('\n')).contains(QStringLiteral("skip.exe")));
            QVERIFY(!reference.lines.join(QLatin1Char('\n')).contains(QStringLiteral("excluded/a.exe")));
            QVERIFY(reference.lines.contains(
                QStringLiteral("1 %1/over.exe 0 %2").arg(tree.root).arg(ScanRules::kFolderScanLimit)));
        }
        // Stays null for the rows that do not remember. Each thread count gets a cache of its own
        // name, so the first scan of a row cannot find verdicts stored by another row.
        std::unique_ptr<VerdictCache> cache;
        if (remember)
            cache.reset(new VerdictCache(m_sandbox->root() + QStringLiteral("/verdicts-%1").arg(threads),
                                         tree.signatures.identity()));
        ScanRecord first = recordScan(tree, threads, cache.get());
        QVERIFY(first.completed);
        QCOMPARE(first.lines, reference.lines);
        if (!remember)
            return;
        // Nothing may come from a cache that has just been made; otherwise the second scan would
        // prove little.
        QCOMPARE(first.remembered, 0);
        ScanRecord second = recordScan(tree, threads, cache.get());
        QCOMPARE(second.lines, reference.lines);
        // That makes 686. Being exact, the number also shows that twice.dll, large.exe and
        // over.exe were not answered from the cache.
        QCOMPARE(second.remembered, 700 - 14); // every clean file, never a threat
    }

    // Ending at an entry tells nothing past it, whatever was read ahead; nothing read ahead
    // is remembered either.
    void folderScanEndsAtTheEntryAsked_data()
    {
        QTest::addColumn<int>("threads");
        QTest::newRow("one thread") << 1;
        QTest::newRow("four threads") << 4;
    }
    void folderScanEndsAtTheEntryAsked()
    {
        QFETCH(int, threads);
        const ScanTree &tree = settledTree();
        // A full scan on one thread without a cache, of which the ended scan must be a prefix.
        const ScanRecord whole = recordScan(tree, 1, nullptr);
        VerdictCache cache(m_sandbox->root() + QStringLiteral("/verdicts-ended-%1").arg(threads),
                           tree.signatures.identity());
        const ScanRecord ended = recordScan(tree, threads, &cache, 10);
        QVERIFY(!ended.completed);
        QCOMPARE(ended.lines, whole.lines.mid(0, ended.lines.size()));
        QCOMPARE(ended.lines.count(QStringLiteral("?")), 10);
        QCOMPARE(ended.lines.last(), whole.lines.at(ended.lines.size() - 1));
        // The line after the prefix is a question, so the cut falls between entries: all that
        // belongs to the tenth question was told, and nothing of the eleventh.
        QVERIFY(whole.lines.at(ended.lines.size()) == QStringLiteral("?"));
        // Ten entries were let through, so at most ten verdicts may be stored. It can be fewer,
        // since threats are not remembered.
        QVERIFY(cache.size() <= 10);
    }

    // ---- full-scan roots -------------------------------------------------------------

    void scanRootsAreDiskBackedDrives()
    {
        // Platform's functions are given no path, yet their results lie below this sandbox's root,
        // so it has to exist before they are called.
        Sandbox sandbox;
        // Each line gives device, mount point, type and options. The doubled backslash leaves \040
        // in the file, the octal form of a blank, which must come back as "USB STICK".
        sandbox.writeFile(QStringLiteral("proc/self/mounts"),
                          "sysfs /sys sysfs rw 0 0\n"
                          "proc /proc proc rw 0 0\n"
                          "udev /dev devtmpfs rw 0 0\n"
                          "tmpfs /run tmpfs rw 0 0\n"
                          "/dev/sda1 / ext4 rw 0 0\n"
                          "/dev/sda2 /home ext4 rw 0 0\n"
                          "tmpfs /dev/shm tmpfs rw 0 0\n"
                          "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n"
                          "/dev/loop0 /snap/core/1 squashfs ro 0 0\n"
                          "/dev/sdb1 /run/media/jo/USB\\040STICK vfat rw 0 0\n"
                          "/dev/sdc1 /mnt/.backup ext4 rw 0 0\n"
                          "tmpfs /tmp tmpfs rw 0 0\n"
                          "/dev/sdd1 /tmp/disk xfs rw 0 0\n"
                          "tmpfs /run/user/1000 tmpfs rw 0 0\n"
                          "tmpfs /proc/acpi tmpfs ro 0 0\n");
        const QString r = sandbox.root();
        // tmpfs holds files: /dev/shm and a session's runtime folder are drives of their
        // own (/dev and /run are not entered), /tmp is reached from /.
        QCOMPARE(Platform::scanRoots(),
                 QStringList({r, r + QStringLiteral("/dev/shm"), r + QStringLiteral("/run/media/jo/USB STICK"),
                              r + QStringLiteral("/mnt/.backup"), r + QStringLiteral("/run/user/1000")}));
        // The type alone does not decide: /run and /tmp are both tmpfs, but only /run is a wall.
        // The squashfs mount is neither a wall nor a root.
        const QStringList walls = Platform::virtualMountPoints();
        for (const char *folder : {"/proc", "/sys", "/dev", "/run", "/sys/fs/cgroup", "/proc/acpi"})
            QVERIFY2(walls.contains(r + QLatin1String(folder)), folder);
        for (const char *folder : {"/home", "/tmp", "/dev/shm", "/run/user/1000", "/snap/core/1"})
            QVERIFY2(!walls.contains(r + QLatin1String(folder)), folder);
        // The closest mount above a path decides. /run/user/1000/x lies on a mount of its own,
        // while /run/user/0 has none and so falls under /run.
        QVERIFY(!Platform::isOnVirtualFileSystem(r + QStringLiteral("/tmp/x")));
        QVERIFY(!Platform::isOnVirtualFileSystem(r + QStringLiteral("/run/user/1000/x")));
        QVERIFY(Platform::isOnVirtualFileSystem(r + QStringLiteral("/run/user/0")));
        QVERIFY(!Platform::isOnVirtualFileSystem(r + QStringLiteral("/run/media/jo/USB STICK/docs")));
        QVERIFY(!Platform::isOnVirtualFileSystem(r + QStringLiteral("/home/jo")));
    }

    // The fallback still has to offer the root as the only drive and keep /proc out of the walk,
    // even with nothing to read.
    void scanRootsWithoutMountTable()
    {
        Sandbox sandbox; // no mount table at all
        QCOMPARE(Platform::scanRoots(), QStringList {sandbox.root()});
        QVERIFY(Platform::virtualMountPoints().contains(sandbox.root() + QStringLiteral("/proc")));
    }

    // ---- fixed rules -----------------------------------------------------------------

    void elapsedText_data()
    {
        // The rows pin down seconds with at most six significant digits and no trailing zeros:
        // 1234567 ms is 1234.567 s and becomes 1234.57, while 1234567890 ms has seven digits
        // before the point and so turns to an exponent.
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << QStringLiteral("0");
        QTest::newRow("half second") << qint64(500) << QStringLiteral("0.5");
        QTest::newRow("milliseconds kept") << qint64(12345) << QStringLiteral("12.345");
        QTest::newRow("six digits") << qint64(1234567) << QStringLiteral("1234.57");
        QTest::newRow("whole") << qint64(100000000) << QStringLiteral("100000");
        QTest::newRow("exponent") << qint64(1234567890) << QStringLiteral("1.23457e+06");
    }
    void elapsedText()
    {
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(ScanRules::elapsedText(ms), text);
    }
};

// Creates a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestScanEngine)
#include "tst_scanengine.moc"
