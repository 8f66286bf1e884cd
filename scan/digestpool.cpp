/*
 * Hands submitted files to worker threads and gives their digests back in submission order.
 * submit() queues a job under a running sequence number, work() digests it and leaves the outcome
 * in the ring slot of that number, and take() sleeps until the slot of the oldest number is done.
 * One mutex guards the queue, the ring and the count of bytes read ahead; the reading itself runs
 * outside it. Without workers, take() digests the file itself and the ring stays empty.
 */
#include "digestpool.h"

#include <QThread>

#include <chrono>
#include <sched.h>

// A process pinned to 4 cores of a 16-core machine gets 4 threads. When the affinity mask cannot
// be read, Qt's own thread count decides.
int DigestPool::defaultThreads()
{
    cpu_set_t usable;
    CPU_ZERO(&usable);
    if (::sched_getaffinity(0, sizeof usable, &usable) == 0 && CPU_COUNT(&usable) > 0)
        return qMin(CPU_COUNT(&usable), QThread::idealThreadCount());
    return QThread::idealThreadCount();
}

// 8 workers give a budget of 8 * 64 = 512 MiB, while 2 or fewer stay at the floor of 128 MiB. The
// ring gets its full size before the first worker starts, as references into its slots are held
// while others use it and it must not be reallocated.
DigestPool::DigestPool(int threads, VerdictCache *cache, const ArchiveScan::Options *archives)
    : m_cache(cache)
    , m_archives(archives && archives->signatures ? archives : nullptr)
    , m_maxBytesAhead(qMax(kMinBytesAhead, qint64(qMax(threads, 0)) * kBytesAheadPerWorker))
{
    if (threads > 1) {
        m_ring.resize(kMaxFiles);
        for (int i = 0; i < threads; ++i)
            m_workers.emplace_back([this] { work(); });
    }
}

// A worker in the middle of a read finishes it, stores its result and then sees m_stopping. The
// joins must come before the members go, since workers use the mutex and the ring until they
// return.
DigestPool::~DigestPool()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_queue.clear();
    }
    m_workReady.notify_all();
    for (std::thread &worker : m_workers)
        worker.join();
}

void DigestPool::submit(const QByteArray &nativePath, qint64 sizeLimit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_workers.empty()) {
        // Sequence 4096 lands in slot 0 again, which is free once file 0 was taken: the submitter
        // must check full() first.
        Slot &slot = m_ring[m_submitted % kMaxFiles];
        slot.done = false;
        slot.result = FileDigest::Result();
        slot.probe = VerdictCache::Probe();
        slot.archive = ArchiveScan::Findings();
        m_started = false;
    }
    m_queue.push_back(Job {m_submitted, nativePath, sizeLimit});
    ++m_submitted;
}

void DigestPool::start()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_started)
            return;
        m_started = true;
    }
    m_workReady.notify_all();
}

FileDigest::Result DigestPool::digest(const Job &job, const FileDigest::Pause &pause, VerdictCache::Probe *probe,
                                      ArchiveScan::Findings *archive) const
{
    // Only a file whose first bytes may start an archive is read a second time. One pointer
    // is captured: a callable that small is made without an allocation for every file.
    struct Context
    {
        const ArchiveScan::Options *archives;
        ArchiveScan::Findings *archive;
        const FileDigest::Pause *pause;
    } context {m_archives, archive, &pause};
    FileDigest::Digested digested;
    if (m_archives && archive) {
        const Context *c = &context;
        digested
            = [c](Platform::FileHandle file, qint64 size, const FileDigest::Result &, const FileDigest::Head &head) {
                  if (!ArchiveScan::mayBeArchive(head))
                      return;
                  // The shared options are read by several workers at once, so the pause of this
                  // call goes into a copy.
                  ArchiveScan::Options options = *c->archives;
                  options.pause = *c->pause;
                  *c->archive = ArchiveScan::scanOpenFile(file, size, options);
              };
    }
    if (!m_cache)
        return FileDigest::ofNativePath(job.nativePath, job.sizeLimit, pause, FileDigest::Opened(), digested);
    // The key comes from the open file the content is then read from, so it is the key of
    // what was read, and the file is not looked up by its path a second time.
    const std::int64_t at = VerdictCache::now();
    VerdictCache *cache = m_cache;
    const qint64 sizeLimit = job.sizeLimit;
    return FileDigest::ofNativePath(
        job.nativePath, sizeLimit, pause,
        [cache, sizeLimit, at, probe](Platform::FileHandle file, const Platform::FileStatus &status) {
            *probe = cache->probe(file, status, sizeLimit, at);
            // Answering false leaves the content unread: the cache already holds a clean verdict
            // under this key.
            return !probe->clean;
        },
        digested);
}

FileDigest::Result DigestPool::take(const FileDigest::Pause &pause, VerdictCache::Probe *probe,
                                    ArchiveScan::Findings *archive)
{
    VerdictCache::Probe unused;
    if (m_workers.empty()) {
        Job job = std::move(m_queue.front());
        m_queue.pop_front();
        ++m_taken;
        return digest(job, pause, probe ? probe : &unused, archive);
    }
    start();
    std::unique_lock<std::mutex> lock(m_mutex);
    Slot &slot = m_ring[m_taken % kMaxFiles];
    // The flag is tested again after a wake-up and after pause(), which runs unlocked: a worker
    // may have finished meanwhile and its signal gone unheard.
    while (!slot.done) {
        m_awaited = m_taken;
        if (!pause) {
            m_slotDone.wait(lock);
            continue;
        }
        if (m_slotDone.wait_for(lock, std::chrono::milliseconds(FileDigest::kPauseIntervalMs))
                == std::cv_status::timeout
            && !slot.done) {
            lock.unlock();
            pause();
            lock.lock();
        }
    }
    m_awaited = std::size_t(-1);
    FileDigest::Result result = std::move(slot.result);
    if (probe)
        *probe = slot.probe;
    if (archive)
        *archive = std::move(slot.archive);
    slot.done = false;
    ++m_taken;
    // Workers sleep on the budget only if it was full before this take. The subtraction mirrors
    // the sum in work() and must keep the same condition, or the budget drifts.
    const bool wasHeld = m_bytesAhead >= m_maxBytesAhead;
    m_bytesAhead -= result.ok && !result.unread ? result.size : 0;
    lock.unlock();
    if (wasHeld)
        m_workReady.notify_all();
    return result;
}

// Copies results and leaves the slots to take(). Unread or failed files are skipped but still use
// up max: with max 4 and one failed file among four done, three come back.
std::vector<FileDigest::Result> DigestPool::doneAhead(std::size_t max)
{
    std::vector<FileDigest::Result> done;
    if (m_workers.empty())
        return done;
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::size_t end = qMin(m_submitted, m_taken + qMin(max, kMaxFiles));
    for (std::size_t sequence = m_taken; sequence < end; ++sequence) {
        const Slot &slot = m_ring[sequence % kMaxFiles];
        if (!slot.done)
            break;
        if (slot.result.ok && !slot.result.unread)
            done.push_back(slot.result);
    }
    return done;
}

void DigestPool::work()
{
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The budget cannot hold the pool up for good: files start in submission order,
            // so every result that fills it lies before a file not started yet, and the
            // taker frees it without waiting for a worker.
            m_workReady.wait(lock,
                             [this] { return m_stopping || (!m_queue.empty() && m_bytesAhead < m_maxBytesAhead); });
            if (m_stopping)
                return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        VerdictCache::Probe probe;
        ArchiveScan::Findings archive;
        FileDigest::Result result = digest(job, FileDigest::Pause(), &probe, &archive);
        bool awaited = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The budget is charged after the read, so workers already reading can push it past
            // its limit by the sizes of their files.
            if (result.ok && !result.unread)
                m_bytesAhead += result.size;
            Slot &slot = m_ring[job.sequence % kMaxFiles];
            slot.result = std::move(result);
            slot.probe = probe;
            slot.archive = std::move(archive);
            slot.done = true;
            awaited = m_awaited == job.sequence;
        }
        // Only the file the taker sleeps on is worth a wake-up.
        if (awaited)
            m_slotDone.notify_one();
    }
}
