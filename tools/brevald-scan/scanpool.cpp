/*
 * Passes files through a ring of slots indexed by sequence number modulo the window: submit()
 * claims the next slot, a worker fills it, and deliverReady() empties slots strictly from the
 * oldest on. One mutex guards the queue, the ring, both counters and the stop flag; it is let go
 * while a file is digested or the sink runs. Call finish() before destroying the pool, because the
 * destructor joins the workers without delivering what is left.
 */
#include "scanpool.h"

#include "scan/signatureset.h"

namespace {
// Files in flight at most: bounds memory while a large file holds back the output.
constexpr size_t kWindow = 8192;
}

ScanPool::ScanPool(const SignatureSet &signatures, int threads, Sink sink, VerdictCache *cache)
    : m_signatures(signatures)
    , m_sink(std::move(sink))
    , m_cache(cache)
{
    if (threads > 1) {
        m_ring.resize(kWindow);
        for (int i = 0; i < threads; ++i)
            m_workers.emplace_back([this] { work(); });
    }
}

ScanPool::~ScanPool()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_workReady.notify_all();
    for (std::thread &worker : m_workers)
        worker.join();
}

ScanPool::Verdict ScanPool::judge(const QByteArray &nativePath, const QString &path, qint64 sizeLimit, bool named,
                                  const VerdictCache::Probe &probe) const
{
    Verdict verdict;
    verdict.path = path;
    verdict.nativePath = nativePath;
    verdict.named = named;
    if (probe.clean) {
        verdict.judged = true;
        verdict.remembered = true;
        return verdict;
    }
    const FileDigest::Result digest = FileDigest::ofNativePath(nativePath, sizeLimit);
    if (!digest.ok) {
        verdict.error = digest.errorNumber;
        verdict.tooLarge = digest.tooLarge;
        verdict.notRegular = digest.notRegular;
        return verdict;
    }
    verdict.judged = true;
    verdict.hex = digest.hex;
    verdict.matches = m_signatures.matchCount(digest.md5, digest.hex);
    if (m_cache && verdict.matches == 0)
        m_cache->remember(probe);
    return verdict;
}

void ScanPool::submit(const QByteArray &nativePath, const QString &path, qint64 sizeLimit, bool named)
{
    // Looking a file up costs less than handing it to a worker: a remembered file never
    // leaves this thread.
    const VerdictCache::Probe probe = m_cache ? m_cache->probe(nativePath, sizeLimit) : VerdictCache::Probe();
    if (m_workers.empty()) {
        m_sink(judge(nativePath, path, sizeLimit, named, probe));
        return;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    // Wait for the oldest file in flight when the window is full.
    while (m_submitted - m_delivered >= kWindow) {
        deliverReady(lock);
        if (m_submitted - m_delivered >= kWindow)
            m_slotDone.wait(lock);
    }
    // Sequence 8192 falls on slot 0 again; the wait above has made sure file 0 was delivered
    // first.
    Slot &slot = m_ring[m_submitted % kWindow];
    if (probe.clean) {
        // Judging a clean probe reads no file, so it can run under the lock. The verdict still
        // takes a slot, or it would overtake earlier files.
        slot.verdict = judge(nativePath, path, sizeLimit, named, probe);
        slot.done = true;
        ++m_submitted;
        deliverReady(lock);
        return;
    }
    // A reused slot still says done from its previous file; left so, deliverReady() would hand out
    // an unjudged verdict.
    slot.done = false;
    slot.verdict = Verdict();
    slot.verdict.path = path;
    m_queue.push_back(Job{m_submitted, nativePath, sizeLimit, named, probe});
    ++m_submitted;
    lock.unlock();
    m_workReady.notify_one();
    lock.lock();
    deliverReady(lock);
}

void ScanPool::deliverReady(std::unique_lock<std::mutex> &lock)
{
    while (m_delivered < m_submitted && m_ring[m_delivered % kWindow].done) {
        // Moved out and counted before unlocking, so the sink's argument no longer depends on the
        // ring and workers can store results during a slow sink.
        Verdict verdict = std::move(m_ring[m_delivered % kWindow].verdict);
        ++m_delivered;
        lock.unlock();
        m_sink(verdict);
        lock.lock();
    }
}

void ScanPool::finish()
{
    if (m_workers.empty())
        return;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        deliverReady(lock);
        if (m_delivered == m_submitted)
            break;
        // Woken by whichever file finished, not only the oldest, so the loop checks again.
        m_slotDone.wait(lock);
    }
}

void ScanPool::work()
{
    for (;;) {
        Job job;
        QString path;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_workReady.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            // Empty here means stopping: jobs still queued are worked off first, even after the
            // stop flag is set.
            if (m_queue.empty())
                return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
            path = m_ring[job.sequence % kWindow].verdict.path;
        }
        Verdict verdict = judge(job.nativePath, path, job.sizeLimit, job.named, job.probe);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The slot cannot have been reused meanwhile: an unfinished file is not delivered and
            // so keeps its place in the window.
            Slot &slot = m_ring[job.sequence % kWindow];
            slot.verdict = std::move(verdict);
            slot.done = true;
        }
        m_slotDone.notify_one();
    }
}
