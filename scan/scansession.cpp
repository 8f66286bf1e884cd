#include "scansession.h"

#include "platform/filestatus.h"
#include "platform/filesystems.h"
#include "platform/logging.h"
#include "platform/nativename.h"
#include "platform/systempaths.h"
#include "platform/userfolders.h"
#include "scan/delay.h"
#include "scan/folderscan.h"
#include "scan/scanrules.h"
#include "scan/signaturedatabase.h"
#include "scan/signatureset.h"
#include "scan/verdictcache.h"

#include <QElapsedTimer>
#include <QHash>
#include <QSet>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Where each match of one walk really lies, with every folder resolved once: resolving a
// whole path reads every link on the way again for each match. A file that is itself a link
// (or cannot be looked at) is resolved whole, as a single row would be. A file the walk met
// as a regular file is not looked at again: a link put in its place since then is no threat
// to the row, whose deletion follows no link.
class RealLocations
{
public:
    explicit RealLocations(std::function<QString(const QString &)> resolve)
        : m_resolve(std::move(resolve))
    { }

    QString of(const FolderWalk::Entry &entry)
    {
        if (!m_resolve)
            return entry.path;
        const QByteArray &nativePath = entry.nativePath;
        const int cut = nativePath.lastIndexOf('/');
        if (cut < 0 || (!entry.regular && !isPlainName(nativePath)))
            return m_resolve(Platform::nameFromBytes(nativePath));
        const QByteArray folder = nativePath.left(qMax(cut, 1));
        auto known = m_folders.constFind(folder);
        if (known == m_folders.cend()) {
            if (m_folders.size() >= kMaxFolders)
                m_folders.clear();
            QByteArray real = Platform::nameToBytes(m_resolve(Platform::nameFromBytes(folder)));
            if (!real.endsWith('/'))
                real += '/';
            known = m_folders.insert(folder, real);
        }
        // The row keeps the file's own bytes, which entry.path may have lost.
        return Platform::nameFromBytes(*known + nativePath.mid(cut + 1));
    }

private:
    static constexpr int kMaxFolders = 4096;

    // There and not a symbolic link: its folder alone needs resolving.
    static bool isPlainName(const QByteArray &nativePath)
    {
        const Platform::FileStatus status = Platform::statusOfNative(nativePath, Platform::Links::NoFollow);
        return status.ok && !status.isLink();
    }

    std::function<QString(const QString &)> m_resolve;
    QHash<QByteArray, QByteArray> m_folders;
};

// A limit reached, an encrypted member or a damage: never a threat, told in the log.
void logNote(const QString &path, const ArchiveScan::Member &member)
{
    qCInfo(lcScan).noquote() << Platform::nameFromBytes(ArchiveScan::joined(Platform::nameToBytes(path), member.path))
            + QStringLiteral(": ") + member.noteText();
}

// The finds among an archive's members, each named with its member; its notes go to the log.
QList<ScanSession::MemberFind> memberFinds(const QString &path, const ArchiveScan::Findings &archive,
                                           ScanSession::ThreatNames &names)
{
    QList<ScanSession::MemberFind> finds;
    for (const ArchiveScan::Member &member : archive.members) {
        if (member.kind != ArchiveScan::Member::Found) {
            logNote(path, member);
            continue;
        }
        finds.append({ArchiveScan::threatName(names.lookup(member.hex, {}), member.path), member.matches});
    }
    return finds;
}

// One step of a walk as its caller hears of it: the judgement of a file, after the entries
// the walk returned since the step before (the file's own among them, when the walk met it).
struct Step
{
    int asked = 0;
    bool told = false;
    ScanSession::Judged judged;
    VerdictCache::Probe probe; // a clean verdict, remembered where it is told
};

// Runs a folder scan and turns its items into steps: names and locations of the finds are
// found where the walk runs.
class Walker
{
public:
    Walker(FolderScan &scan, const ScanSession::Options &options)
        : m_scan(scan)
        , m_names(SignatureDatabase::fileIn(options.appLocation), options.databasePassword)
        , m_locations(options.realLocation)
    { }

    // asked() runs for every entry the walk returns and may end the walk; told() hears of
    // every judged file. False when asked() ended it.
    bool run(const std::function<bool()> &asked, const std::function<void(Step &&)> &told)
    {
        return m_scan.run(asked, [&](const FolderScan::Item &item) {
            if (item.kind != FolderScan::Item::Judged)
                return;
            Step step;
            step.told = true;
            ScanSession::Judged &judged = step.judged;
            judged.path = item.entry.path;
            judged.size = item.size;
            judged.remembered = item.remembered;
            judged.matches = item.matches;
            if (item.matches > 0)
                judged.threatName
                    = m_names.lookup(item.hex, [&] { return m_scan.matchedAhead(ScanSession::ThreatNames::kAhead); });
            judged.memberFinds = memberFinds(item.entry.path, item.archive, m_names);
            if (item.matches > 0 || !judged.memberFinds.isEmpty()) {
                judged.fileName = item.entry.name;
                judged.location = m_locations.of(item.entry);
            }
            step.probe = item.probe;
            told(std::move(step));
        });
    }

private:
    FolderScan &m_scan;
    ScanSession::ThreatNames m_names;
    RealLocations m_locations;
};

// The steps a walk on its own thread hands to the caller's thread. The walk collects them
// and hands them over in batches (a wake-up per entry would cost more than the entry), and
// at once whenever it has to wait for a file, so the caller never shows a stale entry for
// longer than a file takes to read. It stops when the caller is far behind. The caller gives
// the steps it told back, so that what the walk allocated is freed on the walk's thread:
// memory freed on another thread than the one that took it costs both of them a lock.
class Channel
{
public:
    // On the walk's thread.
    void asked() { ++m_asked; }
    void told(Step &&step)
    {
        step.asked = m_asked;
        m_asked = 0;
        if (m_collected.empty())
            m_collectedAt.start();
        m_collected.push_back(std::move(step));
        if (m_collected.size() >= kBatch || m_collectedAt.elapsed() >= kBatchMs)
            handOver();
    }
    void handOver()
    {
        if (m_asked > 0) {
            Step step;
            step.asked = m_asked;
            m_asked = 0;
            m_collected.push_back(std::move(step));
        }
        if (m_collected.empty())
            return;
        std::vector<Step> spent;
        std::unique_lock<std::mutex> lock(m_mutex);
        m_room.wait(lock, [&] { return m_steps.size() < kMaxSteps || m_abort.load(); });
        const bool wasEmpty = m_steps.empty();
        moveInto(m_steps, m_collected);
        spent.swap(m_spent);
        lock.unlock();
        if (wasEmpty)
            m_ready.notify_one();
    }
    void finish()
    {
        handOver();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_ready.notify_one();
    }
    bool aborted() const { return m_abort.load(std::memory_order_relaxed); }

    // On the caller's thread: what came, waiting at most waitMs for something; false once
    // everything was taken.
    bool take(std::vector<Step> &into, int waitMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_steps.empty() && !m_done && waitMs > 0)
            m_ready.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return !m_steps.empty() || m_done; });
        const bool more = !m_done || !m_steps.empty();
        into.swap(m_steps);
        lock.unlock();
        m_room.notify_one();
        return more;
    }
    void giveBack(std::vector<Step> &steps)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        moveInto(m_spent, steps);
    }
    void abort()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_abort.store(true);
        }
        m_room.notify_all();
    }

private:
    // Leaves from empty, with room.
    static void moveInto(std::vector<Step> &to, std::vector<Step> &from)
    {
        if (to.empty())
            to.swap(from);
        else
            to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
        from.clear();
    }

    static constexpr std::size_t kBatch = 256;
    static constexpr qint64 kBatchMs = 5;
    static constexpr std::size_t kMaxSteps = 16384;
    // The walk's own.
    std::vector<Step> m_collected;
    QElapsedTimer m_collectedAt;
    int m_asked = 0;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::condition_variable m_room;
    std::vector<Step> m_steps;
    std::vector<Step> m_spent;
    bool m_done = false;
    std::atomic<bool> m_abort {false};
};

} // namespace

std::atomic<int> ScanSession::ThreatNames::s_walks {0};

ScanSession::ThreatNames::ThreatNames(const QString &databaseFile, const QString &password)
    : m_db(databaseFile, password, QStringLiteral("brevald_folder_scan_%1").arg(++s_walks))
{ }

ScanSession::ThreatNames::~ThreatNames()
{
    close();
}

QString ScanSession::ThreatNames::lookup(const QString &digest, const std::function<QStringList()> &ahead)
{
    const auto known = m_names.constFind(digest);
    if (known != m_names.cend())
        return *known;
    if (!m_db.isOpen()) {
        close();
        m_registered = true;
        // The walk's lookups keep what they deciphered: the names of many matches lie in the
        // same pages.
        if (m_db.open()) {
            m_defaultCacheKiB = m_db.pageCacheKiB();
            m_db.setPageCacheKiB(qMax(m_defaultCacheKiB, kCacheKiB));
        }
    }
    QStringList wanted {digest};
    if (ahead) {
        for (const QString &next : ahead()) {
            if (!m_names.contains(next))
                wanted.append(next);
        }
    }
    const QHash<QString, QString> found = m_db.lookupNames(wanted);
    if (m_names.size() + found.size() > kMaxNames)
        m_names.clear();
    for (auto it = found.cbegin(); it != found.cend(); ++it) {
        if (!it->isEmpty())
            m_names.insert(it.key(), *it);
    }
    return found.value(digest);
}

void ScanSession::ThreatNames::close()
{
    if (!m_registered)
        return;
    // The handle serves later connections of the file, with the cache they expect.
    if (m_defaultCacheKiB > 0)
        m_db.setPageCacheKiB(m_defaultCacheKiB);
    m_defaultCacheKiB = 0;
    m_db.close();
    m_registered = false;
}

ScanSession::ScanSession()
    : m_signatures(std::make_shared<SignatureSet>())
{ }

ScanSession::~ScanSession()
{
    finishSaving();
}

void ScanSession::finishSaving()
{
    if (m_saving.joinable())
        m_saving.join();
}

QStringList ScanSession::quickScanFolders()
{
    return {Platform::nativePath(Platform::usersRoot()), Platform::nativePath(Platform::userAppDataRoot()),
            Platform::nativePath(Platform::systemProgramsFolder())};
}

QStringList ScanSession::fullScanFolders()
{
    return Platform::scanRoots();
}

const SignatureSet &ScanSession::signatures() const
{
    return *m_signatures;
}

void ScanSession::setSignatures(SignatureSet set)
{
    m_signatures = std::make_shared<SignatureSet>(std::move(set));
}

void ScanSession::addSignature(const QString &entry)
{
    // A walk that runs holds the set it started with.
    if (m_signatures.use_count() > 1)
        m_signatures = std::make_shared<SignatureSet>(*m_signatures);
    m_signatures->append(entry);
}

bool ScanSession::begin()
{
    if (m_running)
        return false;
    m_running = true;
    return true;
}

void ScanSession::end()
{
    m_running = false;
}

ScanSession::Queued ScanSession::queue(const HandOff::Request &request)
{
    if (!m_waiting.isEmpty() && m_waiting.last() == request)
        return Queued::Repeated;
    if (m_waiting.size() >= kMaxWaiting)
        return Queued::Refused;
    m_waiting.append(request);
    return Queued::Added;
}

HandOff::Request ScanSession::takeWaiting()
{
    return m_waiting.takeFirst();
}

ScanSession::Outcome ScanSession::scanFolder(const QString &path, const Options &options, const Consumer &consumer)
{
    // The walk's own signatures, whatever happens to the session's meanwhile.
    const std::shared_ptr<const SignatureSet> signatures = m_signatures;
    // Files judged clean by an earlier scan against these very signatures are not read again;
    // what the last walk learnt is in the file first.
    finishSaving();
    // (and these archive limits: a file judged under others may hold what they passed over).
    auto verdicts = std::make_unique<VerdictCache>(VerdictCache::fileIn(options.appLocation),
                                                   signatures->identity() + m_archiveLimits.identity());
    verdicts->load();

    FolderScan::Settings settings;
    settings.threads = qMax(1, options.threads);
    settings.cache = verdicts.get();
    settings.excludedFiles = QSet<QString>(options.excludedFiles.cbegin(), options.excludedFiles.cend());
    settings.excludedFolders = QSet<QString>(options.excludedFolders.cbegin(), options.excludedFolders.cend());
    settings.pruned = Platform::virtualMountPoints();
    settings.archiveLimits = m_archiveLimits;
    const bool ownThread = settings.threads > 1;
    // Adding to the memory is the busiest thread's work no longer.
    settings.rememberClean = !ownThread;
    Channel channel;
    // On its own thread the walk hands over what it has whenever it waits for a file.
    settings.pause = ownThread ? FileDigest::Pause([&channel] { channel.handOver(); }) : options.pause;
    auto scanning = std::make_unique<FolderScan>(*signatures, settings);
    FolderScan &scan = *scanning;
    scan.addFolder(path, !Platform::isOnVirtualFileSystem(path));

    m_stop = false;
    QElapsedTimer clock;
    clock.start();
    qint64 nextFrame = 0;
    const auto frameDue = [&] { return clock.elapsed() >= nextFrame; };
    const auto frame = [&] {
        if (consumer.frame)
            consumer.frame();
        nextFrame = clock.elapsed() + options.frameMs;
    };

    Outcome outcome;
    if (!ownThread) {
        Walker walker(scan, options);
        outcome.completed = walker.run(
            [&] {
                if (m_stop)
                    return false;
                if (frameDue())
                    frame();
                return true;
            },
            [&](Step &&step) {
                if (consumer.judged)
                    consumer.judged(step.judged);
            });
    } else {
        // The walk, its digests and its lookups run on threads of their own; this thread
        // tells the consumer, in the same order, and remembers the clean verdicts.
        std::thread walking([&] {
            Walker walker(scan, options);
            walker.run(
                [&] {
                    channel.asked();
                    return !channel.aborted();
                },
                [&](Step &&step) { channel.told(std::move(step)); });
            channel.finish();
        });
        outcome.completed = true;
        std::vector<Step> steps;
        bool more = true;
        // The first frame comes with the first entry, as it does on one thread.
        bool entered = false;
        while (more && outcome.completed) {
            const qint64 untilFrame = entered ? nextFrame - clock.elapsed() : options.frameMs;
            more = channel.take(steps, int(qBound<qint64>(0, untilFrame, options.frameMs)));
            for (const Step &step : steps) {
                if (step.asked > 0) {
                    // The stop test and the frame of each entry; a stop made in a frame
                    // ends the walk at the entry after.
                    if (m_stop) {
                        outcome.completed = false;
                        break;
                    }
                    entered = true;
                    if (frameDue()) {
                        frame();
                        if (step.asked > 1 && m_stop) {
                            outcome.completed = false;
                            break;
                        }
                    }
                }
                if (!step.told)
                    continue;
                verdicts->remember(step.probe);
                if (consumer.judged)
                    consumer.judged(step.judged);
            }
            channel.giveBack(steps);
            // Answering also while the walk waits for a slow file.
            if (more && outcome.completed && entered && frameDue())
                frame();
        }
        if (!outcome.completed)
            channel.abort();
        walking.join();
    }
    outcome.failures = scan.failures();
    scanning.reset();
    // Written while the caller goes on: the file is replaced whole, and the next walk and the
    // end of the session wait for it.
    finishSaving(); // a walk that ran inside this one
    m_saving = std::thread([memory = std::move(verdicts)] { memory->save(); });
    return outcome;
}

ScanSession::FileJudgement ScanSession::judgeFile(const QString &path,
                                                  const std::function<QString(const QString &)> &lookupName,
                                                  const FileDigest::Pause &pause) const
{
    FileJudgement judged;
    ArchiveScan::Options options;
    options.signatures = m_signatures.get();
    options.limits = m_archiveLimits;
    options.pause = pause;
    const ArchiveScan::Verdict verdict
        = ArchiveScan::judgeFile(Platform::nameToBytes(path), ScanRules::kSingleFileLimit, options);
    const FileDigest::Result &digest = verdict.file;
    if (!digest.ok) {
        if (digest.tooLarge)
            qCInfo(lcScan) << "not judged, larger than" << ScanRules::kSingleFileLimit << "bytes:" << path
                           << digest.size;
        return judged;
    }
    judged.read = true;
    judged.hex = digest.hex;
    if (digest.size > ScanRules::kLargeFileBytes)
        delay();
    judged.matches = m_signatures->matchCount(digest.md5, digest.hex);
    if (judged.matches > 0 && lookupName)
        judged.threatName = lookupName(digest.hex);
    for (const ArchiveScan::Member &member : verdict.archive.members) {
        if (member.kind != ArchiveScan::Member::Found) {
            logNote(path, member);
            continue;
        }
        judged.memberFinds.append(
            {ArchiveScan::threatName(lookupName ? lookupName(member.hex) : QString(), member.path), member.matches});
    }
    return judged;
}
