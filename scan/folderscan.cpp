#include "folderscan.h"

#include "scan/scanrules.h"
#include "scan/signatureset.h"

#include <cstring>

struct FolderScan::Source
{
    enum Kind { Folder, File, Unreachable };
    Kind kind = Folder;
    QString path;
    QByteArray nativePath;
    bool enterRoot = true;
    int error = 0;
};

struct FolderScan::Pending
{
    bool asked = false; // beforeEntry() runs for it
    bool digest = false; // its result comes from the pool
    bool told = true; // onEntry() hears of it
    Item item;
    VerdictCache::Probe probe;
};

FolderScan::FolderScan(const SignatureSet &signatures, Settings settings)
    : m_signatures(signatures)
    , m_settings(std::move(settings))
    , m_archives {m_settings.archives ? &m_signatures : nullptr, m_settings.archiveLimits, FileDigest::Pause()}
    , m_pool(new DigestPool(m_settings.threads, m_settings.cache, &m_archives))
{ }

FolderScan::~FolderScan() = default;

void FolderScan::addFolder(const QString &path, bool enterRoot)
{
    Source source;
    source.kind = Source::Folder;
    source.path = path;
    source.enterRoot = enterRoot;
    m_sources.push_back(std::move(source));
}

void FolderScan::addFile(const QByteArray &nativePath, const QString &path)
{
    Source source;
    source.kind = Source::File;
    source.path = path;
    source.nativePath = nativePath;
    m_sources.push_back(std::move(source));
}

void FolderScan::addFailure(const QByteArray &nativePath, const QString &path, int error)
{
    Source source;
    source.kind = Source::Unreachable;
    source.path = path;
    source.nativePath = nativePath;
    source.error = error;
    m_sources.push_back(std::move(source));
}

void FolderScan::queueFile(FolderWalk::Entry entry, bool named, qint64 sizeLimit)
{
    Pending pending;
    pending.asked = !named;
    pending.item.entry = std::move(entry);
    pending.item.named = named;
    // The pool looks the file up in the memory from its opened descriptor, before the
    // content is read: a change while it is read is seen at the next scan.
    pending.digest = true;
    m_pool->submit(pending.item.entry.nativePath, sizeLimit);
    m_pending.push_back(std::move(pending));
}

void FolderScan::queueWalkFailures()
{
    const QList<FolderWalk::Failure> &failures = m_walk->failures();
    for (; m_walkFailuresQueued < failures.size(); ++m_walkFailuresQueued) {
        const FolderWalk::Failure &failure = failures.at(m_walkFailuresQueued);
        m_failures << failure;
        Pending pending;
        pending.asked = false;
        pending.item.kind = Item::Failure;
        pending.item.entry.path = failure.path;
        pending.item.entry.nativePath = failure.nativePath;
        pending.item.error = failure.error;
        m_pending.push_back(std::move(pending));
    }
}

// Queues the next thing to be told; false when nothing is left.
bool FolderScan::walkAhead()
{
    for (;;) {
        if (m_walk) {
            const bool more = m_walk->hasNext();
            queueWalkFailures();
            if (!more) {
                m_walk.reset();
                m_walkFailuresQueued = 0;
                continue;
            }
            FolderWalk::Entry entry = m_walk->next();
            if (entry.isDir || m_settings.excludedFiles.contains(entry.path)
                || m_settings.excludedFolders.contains(entry.folder)) {
                Pending passed;
                passed.told = false;
                passed.item.entry = std::move(entry);
                m_pending.push_back(std::move(passed));
            } else {
                queueFile(std::move(entry), false, ScanRules::kFolderScanLimit);
            }
            return true;
        }
        if (m_sources.empty())
            return false;
        Source source = std::move(m_sources.front());
        m_sources.pop_front();
        switch (source.kind) {
        case Source::Folder:
            m_walk.reset(new FolderWalk(source.path, m_settings.pruned, source.enterRoot));
            continue;
        case Source::File: {
            FolderWalk::Entry entry;
            entry.path = source.path;
            entry.nativePath = source.nativePath;
            queueFile(std::move(entry), true, ScanRules::kSingleFileLimit);
            return true;
        }
        case Source::Unreachable: {
            Pending pending;
            pending.asked = false;
            pending.item.kind = Item::Failure;
            pending.item.named = true;
            pending.item.entry.path = source.path;
            pending.item.entry.nativePath = source.nativePath;
            pending.item.error = source.error;
            m_pending.push_back(std::move(pending));
            return true;
        }
        }
    }
}

QStringList FolderScan::matchedAhead(int max) const
{
    QStringList matched;
    // A bounded look: past a few hundred files ahead the caller would hold names it needs
    // only much later.
    constexpr std::size_t kLook = 1024;
    for (const FileDigest::Result &done : m_pool->doneAhead(kLook)) {
        if (matched.size() >= max)
            break;
        if (m_signatures.matchCount(done.md5, done.hex) > 0)
            matched.append(done.hex);
    }
    return matched;
}

bool FolderScan::run(const BeforeEntry &beforeEntry, const OnEntry &onEntry)
{
    // One thread walks one entry at a time, each read right after its turn came. More
    // threads walk ahead to keep the workers busy.
    const std::size_t ahead = m_pool->threaded() ? DigestPool::kMaxFiles : 1;
    for (;;) {
        // Walked ahead in batches, so that workers are woken once for many files.
        if (m_pending.size() <= ahead / 2) {
            while (m_pending.size() < ahead && !m_pool->full() && walkAhead()) { }
            m_pool->start();
        }
        if (m_pending.empty())
            return true;
        Pending pending = std::move(m_pending.front());
        m_pending.pop_front();
        if (pending.asked && beforeEntry && !beforeEntry()) {
            // Whatever was read ahead is dropped with the pool; the next run starts afresh.
            m_pending.clear();
            m_sources.clear();
            m_walk.reset();
            m_pool.reset(new DigestPool(m_settings.threads, m_settings.cache, &m_archives));
            return false;
        }
        if (pending.digest) {
            Item &item = pending.item;
            const FileDigest::Result digest = m_pool->take(m_settings.pause, &pending.probe, &item.archive);
            if (digest.unread) {
                item.remembered = true;
                item.size = digest.size;
            } else if (!digest.ok) {
                item.kind = Item::Unread;
                item.error = digest.errorNumber;
                item.tooLarge = digest.tooLarge;
                item.notRegular = digest.notRegular;
                item.size = digest.size;
            } else {
                item.size = digest.size;
                item.hex = digest.hex;
                std::memcpy(item.md5, digest.md5, sizeof item.md5);
                item.matches = m_signatures.matchCount(digest.md5, digest.hex);
                // An archive read only in part is read again next time, and noted again.
                if (item.matches == 0 && item.archive.members.empty() && m_settings.cache) {
                    if (m_settings.rememberClean)
                        m_settings.cache->remember(pending.probe);
                    else
                        item.probe = pending.probe;
                }
            }
        }
        if (pending.told && onEntry)
            onEntry(pending.item);
    }
}
