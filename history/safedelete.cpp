// POSIX on purpose: openat()/unlinkat() delete the very file checked, whatever its path does.
#include "safedelete.h"

#include "quarantine.h"

#include "platform/filestatus_unix_p.h"
#include "platform/nativename.h"
#include "platform/uniquefd_unix_p.h"
#include "scan/filedigest.h"

#include <QList>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

namespace SafeDelete {

namespace {

using Descriptor = Platform::Unix::UniqueFd;
using Platform::FileStatus;
using Platform::Links;
using Platform::Unix::statusAt;
using Platform::Unix::statusOfDescriptor;

Outcome outcomeOfFailedOpen(int dirFd, const char *name, int error)
{
    if (error == ENOENT)
        return Outcome::Missing;
    const FileStatus st = statusAt(dirFd, name, Links::NoFollow);
    if (st.isLink())
        return Outcome::LinkInPath;
    if (st.ok && error == ENOTDIR)
        return Outcome::Missing; // a file where the path expects a folder
    return Outcome::Failed;
}

} // namespace

QString realLocation(const QString &path)
{
    // Given a null buffer, realpath() allocates the result, which is freed here once QByteArray
    // has copied it.
    char *resolved = ::realpath(Platform::nameToBytes(path).constData(), nullptr);
    if (!resolved)
        return path;
    const QString real = Platform::nameFromBytes(QByteArray(resolved));
    std::free(resolved);
    return real;
}

namespace {

struct Pending
{
    int dirFd = -1;
    QByteArray name;
    FileStatus opened; // the file as it was opened: its id and content stamp
    QString keptId;
};

// Everything up to the unlink: the folders entered without following links, the file looked
// at, opened, digested, judged and kept. Deleted here means "kept, its name still to go".
Outcome judgeAndKeep(const QByteArray &native, const ThreatTest &isThreat, const ContentTest &holdsThreat,
                     Quarantine::Store &store, const QString &threatName, QString *notKept, Pending *pending)
{
    if (native.isEmpty())
        return Outcome::Missing;
    if (native.endsWith('/'))
        return Outcome::NotRegularFile;

    QList<QByteArray> folders = native.split('/');
    const QByteArray name = folders.takeLast();
    if (name == "." || name == "..")
        return Outcome::NotRegularFile;

    Descriptor dir(::open(native.startsWith('/') ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.isValid())
        return Outcome::Failed;
    for (const QByteArray &folder : qAsConst(folders)) {
        if (folder.isEmpty() || folder == ".")
            continue;
        const int next = ::openat(dir.get(), folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return outcomeOfFailedOpen(dir.get(), folder.constData(), errno);
        dir.reset(next);
    }

    // Look before opening: opening a device or a pipe can have effects of its own.
    const FileStatus named = statusAt(dir.get(), name.constData(), Links::NoFollow);
    if (!named.ok)
        return named.errorCode == ENOENT ? Outcome::Missing : Outcome::Failed;
    if (named.isLink())
        return Outcome::LinkInPath;
    if (!named.isRegular())
        return Outcome::NotRegularFile;

    Descriptor file(::openat(dir.get(), name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.isValid())
        return outcomeOfFailedOpen(dir.get(), name.constData(), errno);
    const FileStatus opened = statusOfDescriptor(file.get());
    if (!opened.ok)
        return Outcome::Failed;
    if (!opened.isRegular())
        return Outcome::NotRegularFile;
    if (opened.id != named.id)
        return Outcome::Replaced;

    if (!isThreat)
        return Outcome::NotAThreat;
    // The content is judged by the digest of the very bytes the store reads to keep them:
    // one read of the file, and nothing kept of a file that is no longer a threat.
    // A file found through its members (an archive) is no threat by its own digest.
    const Platform::FileHandle handle = file.handle();
    const auto threat = [&isThreat, &holdsThreat, handle, &opened](const QString &md5) {
        return isThreat(md5) || (holdsThreat && holdsThreat(handle, opened.size));
    };
    QString keptDigest;
    const Quarantine::Kept kept = store.keepOpenFile(handle, {native, threatName}, &keptDigest, threat);
    FileStatus afterRead = statusOfDescriptor(file.get());
    if (!afterRead.ok) {
        if (kept.ok)
            store.remove(kept.id);
        return Outcome::Failed;
    }
    if (!Platform::sameStamp(opened, afterRead)) {
        if (kept.ok)
            store.remove(kept.id);
        return Outcome::Replaced;
    }
    if (kept.refused)
        return Outcome::NotAThreat;
    if (!kept.ok) {
        // Not kept (too large, a full disk): whether it still is a threat decides what the
        // user is told, so its content is judged on its own.
        const FileDigest::Result digest = FileDigest::ofOpenFile(file.handle());
        if (!digest.ok)
            return Outcome::Failed;
        afterRead = statusOfDescriptor(file.get());
        if (!afterRead.ok)
            return Outcome::Failed;
        if (!Platform::sameStamp(opened, afterRead))
            return Outcome::Replaced;
        if (!threat(digest.hex))
            return Outcome::NotAThreat;
        if (notKept)
            *notKept = kept.error;
        return Outcome::NotKept;
    }
    pending->dirFd = dir.release();
    pending->name = name;
    pending->opened = opened;
    pending->keptId = kept.id;
    return Outcome::Deleted;
}

// The check above took time (and the test may run other code, and the quarantine was
// flushed since): the name must still refer to the file whose content was judged, and that
// content must be unchanged.
Outcome unlinkKept(const Pending &pending, Quarantine::Store &store)
{
    const auto dropKept = [&store, &pending](Outcome outcome) {
        store.remove(pending.keptId);
        return outcome;
    };
    const FileStatus now = statusAt(pending.dirFd, pending.name.constData(), Links::NoFollow);
    if (!now.ok)
        return dropKept(now.errorCode == ENOENT ? Outcome::Missing : Outcome::Failed);
    // The same file with the same content stamp (sameStamp compares the ids too).
    if (!Platform::sameStamp(pending.opened, now))
        return dropKept(Outcome::Replaced);
    if (::unlinkat(pending.dirFd, pending.name.constData(), 0) != 0)
        return dropKept(errno == ENOENT ? Outcome::Missing : Outcome::Failed);
    return Outcome::Deleted;
}

} // namespace

// Each file's judging and keeping is its own (its folders, its descriptor, its item), so
// several run at once: reading, digesting and enciphering a file no longer waits for the
// one before. Outcomes are told on the caller's thread, in the order the files were added.
struct Batch::Entry
{
    QByteArray path;
    QString threatName;
    Done done;
    Outcome outcome = Outcome::Failed;
    QString notKept;
    Pending pending;
    bool unlinking = false; // judged and kept, and the store flushed: its name goes
};

struct Batch::Workers
{
    std::mutex lock;
    std::condition_variable wake; // a job came, or the workers are to end
    std::condition_variable idle; // the last job in hand is done
    std::deque<Entry *> jobs;
    int busy = 0;
    bool ending = false;
    std::vector<std::thread> threads;
};

Batch::Batch(Quarantine::Store &store, ThreatTest isThreat, ContentTest holdsThreat)
    : m_store(store)
    , m_isThreat(std::move(isThreat))
    , m_holdsThreat(std::move(holdsThreat))
{
    m_store.setDeferredFlush(true);
}

Batch::~Batch()
{
    finish();
    if (m_workers) {
        {
            const std::lock_guard<std::mutex> lock(m_workers->lock);
            m_workers->ending = true;
        }
        m_workers->wake.notify_all();
        for (std::thread &thread : m_workers->threads)
            thread.join();
    }
    m_store.setDeferredFlush(false);
}

void Batch::work()
{
    Workers &w = *m_workers;
    std::unique_lock<std::mutex> lock(w.lock);
    for (;;) {
        w.wake.wait(lock, [&w] { return w.ending || !w.jobs.empty(); });
        if (w.jobs.empty())
            return;
        Entry *entry = w.jobs.front();
        w.jobs.pop_front();
        ++w.busy;
        lock.unlock();
        if (entry->unlinking)
            entry->outcome = unlinkKept(entry->pending, m_store);
        else
            entry->outcome = judgeAndKeep(entry->path, m_isThreat, m_holdsThreat, m_store, entry->threatName,
                                          &entry->notKept, &entry->pending);
        lock.lock();
        if (--w.busy == 0 && w.jobs.empty())
            w.idle.notify_all();
    }
}

void Batch::add(const QByteArray &nativePath, const QString &threatName, const Done &done)
{
    // One worker more for each file up to their number: a single deletion starts one.
    if (!m_workers)
        m_workers.reset(new Workers);
    if (int(m_workers->threads.size()) < kWorkers)
        m_workers->threads.emplace_back([this] { work(); });
    m_pending.emplace_back(new Entry);
    Entry *entry = m_pending.back().get();
    entry->path = nativePath;
    entry->threatName = threatName;
    entry->done = done;
    {
        const std::lock_guard<std::mutex> lock(m_workers->lock);
        m_workers->jobs.push_back(entry);
    }
    m_workers->wake.notify_one();
    if (int(m_pending.size()) >= kFlushEvery)
        finish();
}

void Batch::finish()
{
    if (m_pending.empty())
        return;
    Workers &w = *m_workers;
    const auto waitIdle = [&w] {
        std::unique_lock<std::mutex> lock(w.lock);
        w.idle.wait(lock, [&w] { return w.jobs.empty() && w.busy == 0; });
    };
    waitIdle();
    std::vector<std::unique_ptr<Entry>> entries;
    entries.swap(m_pending);
    bool anyKept = false;
    for (const std::unique_ptr<Entry> &entry : entries)
        anyKept = anyKept || entry->outcome == Outcome::Deleted;
    QString flushError;
    const bool flushed = !anyKept || m_store.flush(&flushError);
    // Only now, with every kept copy on the disk, do the names go (each unlinked by a
    // worker too: a file system that discards freed blocks makes every unlink wait).
    for (const std::unique_ptr<Entry> &entry : entries) {
        if (entry->outcome != Outcome::Deleted)
            continue;
        if (!flushed) {
            m_store.remove(entry->pending.keptId);
            entry->outcome = Outcome::NotKept;
            entry->notKept = flushError;
            continue;
        }
        entry->unlinking = true;
        const std::lock_guard<std::mutex> lock(w.lock);
        w.jobs.push_back(entry.get());
    }
    w.wake.notify_all();
    waitIdle();
    for (const std::unique_ptr<Entry> &entry : entries) {
        if (entry->pending.dirFd >= 0)
            ::close(entry->pending.dirFd);
        if (entry->done)
            entry->done(entry->outcome, entry->notKept);
    }
    m_store.flush();
}

Outcome deleteThreat(const QString &path, const ThreatTest &isThreat, Quarantine::Store &store,
                     const QString &threatName, QString *notKept)
{
    return deleteThreat(Platform::nameToBytes(path), isThreat, store, threatName, notKept);
}

Outcome deleteThreat(const QByteArray &native, const ThreatTest &isThreat, Quarantine::Store &store,
                     const QString &threatName, QString *notKept)
{
    Outcome result = Outcome::Failed;
    Batch batch(store, isThreat);
    batch.add(native, threatName, [&](Outcome outcome, const QString &why) {
        result = outcome;
        if (notKept)
            *notKept = why;
    });
    batch.finish();
    return result;
}

const char *describe(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Deleted:
        return "deleted";
    case Outcome::Missing:
        return "no such file";
    case Outcome::LinkInPath:
        return "symbolic link on the path, left alone";
    case Outcome::NotRegularFile:
        return "not a regular file, left alone";
    case Outcome::NotAThreat:
        return "no longer a threat, left alone";
    case Outcome::Replaced:
        return "changed while it was checked, left alone";
    case Outcome::Failed:
        return "could not be checked or deleted";
    case Outcome::NotKept:
        return "could not be kept in the quarantine, left alone";
    }
    return "";
}

} // namespace SafeDelete
