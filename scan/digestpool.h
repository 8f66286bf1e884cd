#pragma once

#include "scan/archivescan.h"
#include "scan/filedigest.h"
#include "scan/verdictcache.h"

#include <QByteArray>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

// Digests files on worker threads ahead of the one thread that takes the results, always
// in the order the files were submitted, so what a scan shows never depends on which
// worker was faster. With one thread no worker is started: a file is read only when its
// result is taken, in the taking thread, exactly as a scan without the pool would.
//
// What is read ahead stays bounded: the submitter holds at most kMaxFiles files in flight
// (full()), and workers start no further file while the results not yet taken stand for
// the read-ahead budget in bytes read (below). Dropping the pool discards every file not
// yet started and waits only for the reads under way.
//
// A result is the content as it was read: a file changed after its digest and before its
// result is taken is judged by what the worker saw.
class DigestPool
{
public:
    static constexpr std::size_t kMaxFiles = 4096;
    // The read-ahead budget grows with the workers: with one total for any number, many
    // workers on large files sit idle behind the one still reading the oldest (on 15 cores
    // and files of some 15 MiB, a fixed 128 MiB cost an eighth of the scan). A result holds
    // only a digest, so the budget bounds the work a Cancel discards, not memory.
    static constexpr qint64 kMinBytesAhead = qint64(128) << 20;
    static constexpr qint64 kBytesAheadPerWorker = qint64(64) << 20;

    // One thread per core this process may run on (a process held to fewer cores than the
    // machine has would only make its threads take turns).
    static int defaultThreads();

    // With a cache, each file is looked up there once opened, from the open file, and a file
    // judged clean before with that very key is left unread (its result is unread).
    // With archive options, the members of a file that is an archive are judged by the same
    // worker right after the file (see ArchiveScan); the options must outlive the pool.
    explicit DigestPool(int threads, VerdictCache *cache = nullptr, const ArchiveScan::Options *archives = nullptr);
    ~DigestPool();
    DigestPool(const DigestPool &) = delete;
    DigestPool &operator=(const DigestPool &) = delete;

    // sizeLimit >= 0 refuses a file of that size or more (see FileDigest). Workers start on
    // what was submitted at the next start() or take(): waking them file by file would cost
    // more than many of the files take to read.
    void submit(const QByteArray &nativePath, qint64 sizeLimit);
    void start();
    // The oldest file submitted and not yet taken; only valid while one is in flight.
    // pause runs between reads of a large file, or about every kPauseIntervalMs while a
    // worker is still reading it.
    // probe, when given, receives the file's look-up in the cache, archive what its members
    // came to.
    FileDigest::Result take(const FileDigest::Pause &pause = FileDigest::Pause(), VerdictCache::Probe *probe = nullptr,
                            ArchiveScan::Findings *archive = nullptr);

    // The results already done that come after the next one to be taken, oldest first, up to
    // max and up to the first not done, digested and read: for a taker that prepares
    // something for several at once. Each is still taken in its turn.
    std::vector<FileDigest::Result> doneAhead(std::size_t max);

    bool full() const { return m_submitted - m_taken >= kMaxFiles; }
    bool threaded() const { return !m_workers.empty(); }

private:
    struct Job
    {
        std::size_t sequence = 0;
        QByteArray nativePath;
        qint64 sizeLimit = -1;
    };
    struct Slot
    {
        bool done = false;
        FileDigest::Result result;
        VerdictCache::Probe probe;
        ArchiveScan::Findings archive;
    };

    void work();
    FileDigest::Result digest(const Job &job, const FileDigest::Pause &pause, VerdictCache::Probe *probe,
                              ArchiveScan::Findings *archive) const;

    VerdictCache *m_cache = nullptr;
    const ArchiveScan::Options *m_archives = nullptr;
    std::vector<std::thread> m_workers;
    std::size_t m_submitted = 0;
    std::size_t m_taken = 0;

    std::mutex m_mutex;
    std::condition_variable m_workReady;
    std::condition_variable m_slotDone;
    std::deque<Job> m_queue;
    std::vector<Slot> m_ring; // results of the files in flight, by sequence
    const qint64 m_maxBytesAhead; // set once from the number of workers
    qint64 m_bytesAhead = 0; // bytes digested and not yet taken
    std::size_t m_awaited = std::size_t(-1); // the sequence the taker sleeps on
    bool m_started = true; // workers were woken for everything queued
    bool m_stopping = false;
};
