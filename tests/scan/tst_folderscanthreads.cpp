// The folder scan without a window, on one thread or many: the same entries, verdicts and
// sizes in the same order, remembered verdicts, and an end at the entry asked.
#include "sandbox.h"
#include "testfiles.h"

#include "scan/folderscan.h"
#include "scan/scanrules.h"
#include "scan/signatureset.h"
#include "scan/verdictcache.h"

#include <QFile>
#include <QSet>
#include <QTest>
#include <QThread>

#include <memory>
#include <sys/stat.h>

namespace {

using TestFiles::md5;
using TestFiles::writeFile;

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
            const QString folder = root + QStringLiteral("/d%1/e%2").arg(i % 7).arg(i % 3);
            const bool threat = i % 53 == 0;
            writeFile(folder + QStringLiteral("/f%1.exe").arg(i), threat ? QByteArray("evil") : QByteArray::number(i));
        }
        writeFile(root + QStringLiteral("/twice.dll"), "twice");
        writeFile(root + QStringLiteral("/skip.exe"), "evil");
        writeFile(root + QStringLiteral("/d1/e2/excluded/a.exe"), "evil");
        writeFile(root + QStringLiteral("/large.exe"), QByteArray(3 << 20, 'L') + "evil");
        QFile over(root + QStringLiteral("/over.exe"));
        if (over.open(QIODevice::WriteOnly))
            over.resize(ScanRules::kFolderScanLimit);
        ::mkfifo(QFile::encodeName(root + QStringLiteral("/pipe.exe")).constData(), 0600);
        excludedFiles << root + QStringLiteral("/skip.exe");
        excludedFolders << root + QStringLiteral("/d1/e2/excluded");
        signatures.append(md5("evil"));
        signatures.append(md5("twice"));
        signatures.append(md5("twice"));
        signatures.append(md5(QByteArray(3 << 20, 'L') + "evil"));
    }
};

// What a scan told, in order: one line per question before an entry, one per entry told.
struct ScanRecord
{
    QStringList lines;
    int remembered = 0;
    bool completed = false;
};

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
            if (asked++ == stopAtEntry)
                return false;
            record.lines << QStringLiteral("?");
            return true;
        },
        [&](const FolderScan::Item &item) {
            record.remembered += item.remembered ? 1 : 0;
            record.lines << QStringLiteral("%1 %2 %3 %4")
                                .arg(int(item.kind))
                                .arg(item.entry.path)
                                .arg(item.matches)
                                .arg(item.size);
        });
    return record;
}

} // namespace

class TestFolderScanThreads : public QObject
{
    Q_OBJECT

private:
    Sandbox *m_sandbox = nullptr;
    std::unique_ptr<ScanTree> m_tree;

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
        m_tree.reset();
        delete m_sandbox;
    }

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
            QCOMPARE(reference.lines.filter(QStringLiteral(" 1 ")).size(), 14 + 1); // 700/53 rounded up, large.exe
            QVERIFY(!reference.lines.join(QLatin1Char('\n')).contains(QStringLiteral("skip.exe")));
            QVERIFY(!reference.lines.join(QLatin1Char('\n')).contains(QStringLiteral("excluded/a.exe")));
            QVERIFY(reference.lines.contains(
                QStringLiteral("1 %1/over.exe 0 %2").arg(tree.root).arg(ScanRules::kFolderScanLimit)));
        }
        std::unique_ptr<VerdictCache> cache;
        if (remember)
            cache.reset(new VerdictCache(m_sandbox->root() + QStringLiteral("/verdicts-%1").arg(threads),
                                         tree.signatures.identity()));
        ScanRecord first = recordScan(tree, threads, cache.get());
        QVERIFY(first.completed);
        QCOMPARE(first.lines, reference.lines);
        if (!remember)
            return;
        QCOMPARE(first.remembered, 0);
        ScanRecord second = recordScan(tree, threads, cache.get());
        QCOMPARE(second.lines, reference.lines);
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
        const ScanRecord whole = recordScan(tree, 1, nullptr);
        VerdictCache cache(m_sandbox->root() + QStringLiteral("/verdicts-ended-%1").arg(threads),
                           tree.signatures.identity());
        const ScanRecord ended = recordScan(tree, threads, &cache, 10);
        QVERIFY(!ended.completed);
        QCOMPARE(ended.lines, whole.lines.mid(0, ended.lines.size()));
        QCOMPARE(ended.lines.count(QStringLiteral("?")), 10);
        QCOMPARE(ended.lines.last(), whole.lines.at(ended.lines.size() - 1));
        QVERIFY(whole.lines.at(ended.lines.size()) == QStringLiteral("?"));
        QVERIFY(cache.size() <= 10);
    }
};

QTEST_GUILESS_MAIN(TestFolderScanThreads)
#include "tst_folderscanthreads.moc"
