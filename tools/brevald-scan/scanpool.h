#pragma once

#include "scan/filedigest.h"
#include "scan/verdictcache.h"

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class SignatureSet;

// Digests files on worker threads and hands the verdicts back in the order the files were
// submitted, so the output never depends on which thread was faster. With one thread no
// worker is started and every file is judged in the submitting thread.
class ScanPool
{
public:
    struct Verdict
    {
        QString path;
        QByteArray nativePath;
        bool named = false;    // named on the command line, not met by a walk
        bool judged = false;   // read and digested, or remembered clean
        bool remembered = false;
        QString hex;
        int matches = 0;
        // Why it was not judged (see FileDigest::Result).
        int error = 0;
        bool tooLarge = false;
        bool notRegular = false;
    };
    using Sink = std::function<void(const Verdict &)>;

    // sink runs in the submitting thread, in submission order. cache (may be null) answers
    // for files judged clean before and learns the new clean verdicts.
    ScanPool(const SignatureSet &signatures, int threads, Sink sink, VerdictCache *cache = nullptr);
    ~ScanPool();
    ScanPool(const ScanPool &) = delete;
    ScanPool &operator=(const ScanPool &) = delete;

    // sizeLimit >= 0 passes over files of that size or more. named: a file named by the
    // user rather than met by a walk (the verdict says so).
    void submit(const QByteArray &nativePath, const QString &path, qint64 sizeLimit, bool named = false);
    // Waits for every submitted file and delivers the remaining verdicts.
    void finish();

private:
    struct Job
    {
        quint64 sequence = 0;
        QByteArray nativePath;
        qint64 sizeLimit = -1;
        bool named = false;
        VerdictCache::Probe probe;
    };
    struct Slot
    {
        bool done = false;
        Verdict verdict;
    };

    Verdict judge(const QByteArray &nativePath, const QString &path, qint64 sizeLimit, bool named,
                  const VerdictCache::Probe &probe) const;
    void work();
    void deliverReady(std::unique_lock<std::mutex> &lock);

    const SignatureSet &m_signatures;
    Sink m_sink;
    VerdictCache *m_cache;
    std::vector<std::thread> m_workers;

    std::mutex m_mutex;
    std::condition_variable m_workReady;
    std::condition_variable m_slotDone;
    std::deque<Job> m_queue;
    std::vector<Slot> m_ring;     // verdicts of the files in flight, by sequence
    quint64 m_submitted = 0;
    quint64 m_delivered = 0;
    bool m_stopping = false;
};
