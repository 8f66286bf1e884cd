#include "filewatcher.h"

#include "logging.h"
#include "nativename.h"

#include <QPointer>
#include <QSet>
#include <QSocketNotifier>

#include <cerrno>
#include <climits>
#include <cstring>

#include <sys/inotify.h>
#include <unistd.h>

namespace {

// What tells that a file's content or status may be new, or that it went.
constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

} // namespace

class FileWatcherPrivate
{
public:
    int fd = -1;
    QSocketNotifier *notifier = nullptr;
};

FileWatcher::FileWatcher(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<FileWatcherPrivate>())
{
    d->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (d->fd < 0) {
        // The instances a user may have are limited too; without one nothing is watched.
        qCWarning(lcPlatform) << "no file watch:" << std::strerror(errno);
        return;
    }
    d->notifier = new QSocketNotifier(d->fd, QSocketNotifier::Read, this);
    connect(d->notifier, &QSocketNotifier::activated, this, &FileWatcher::readEvents);
}

FileWatcher::~FileWatcher()
{
    delete d->notifier;
    if (d->fd >= 0)
        ::close(d->fd); // gives back every watch of the instance
}

FileWatcher::Result FileWatcher::addFile(const QString &path)
{
    if (m_watches.contains(path))
        return Result::AlreadyWatched;
    if (d->fd < 0)
        return Result::Failed;
    const int watch = ::inotify_add_watch(d->fd, Platform::nameToBytes(path).constData(), kFileEvents);
    if (watch < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR || error == ELOOP)
            return Result::Missing;
        if (error == ENOSPC) {
            if (!m_limitReached)
                qCWarning(lcPlatform).nospace()
                    << "the kernel's limit of file watches for this user is reached after " << m_watches.size()
                    << " files (fs.inotify.max_user_watches); a change of a file past it is not reported";
            m_limitReached = true;
            return Result::LimitReached;
        }
        return Result::Failed;
    }
    m_watches.insert(path, watch);
    m_names[watch].append(path);
    return Result::Watched;
}

void FileWatcher::removeFile(const QString &path)
{
    const auto it = m_watches.find(path);
    if (it == m_watches.end())
        return;
    const int watch = *it;
    m_watches.erase(it);
    auto names = m_names.find(watch);
    if (names == m_names.end())
        return;
    names->removeOne(path); // a hard link or two: a handful of names at most
    if (names->isEmpty()) {
        m_names.erase(names);
        ::inotify_rm_watch(d->fd, watch);
    }
}

void FileWatcher::drop(int watch)
{
    const QStringList names = m_names.take(watch);
    for (const QString &name : names)
        m_watches.remove(name);
}

void FileWatcher::readEvents()
{
    QStringList changed;
    QSet<QString> seen; // a file written in many pieces is reported once for each reading
    bool overflow = false;
    alignas(struct inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(d->fd, buffer, sizeof buffer);
        if (got <= 0)
            break; // EAGAIN: all read
        for (ssize_t at = 0; at + ssize_t(sizeof(struct inotify_event)) <= got;) {
            struct inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            at += ssize_t(sizeof event) + ssize_t(event.len);
            if (event.mask & IN_Q_OVERFLOW) {
                overflow = true;
                continue;
            }
            const auto names = m_names.constFind(event.wd);
            if (names == m_names.cend())
                continue; // a watch given back already
            for (const QString &name : *names) {
                if (!seen.contains(name)) {
                    seen.insert(name);
                    changed << name;
                }
            }
            // The file went from its name (the kernel gave the watch up, or would go on
            // watching the file under its new name): the name is free to be watched again.
            if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                drop(event.wd);
                if (!(event.mask & IN_IGNORED))
                    ::inotify_rm_watch(d->fd, event.wd);
            }
        }
    }
    // Events were lost: any watched file may have changed.
    if (overflow) {
        for (auto it = m_watches.cbegin(); it != m_watches.cend(); ++it) {
            if (!seen.contains(it.key())) {
                seen.insert(it.key());
                changed << it.key();
            }
        }
    }
    QPointer<FileWatcher> self(this);
    for (const QString &name : qAsConst(changed)) {
        emit fileChanged(name);
        if (!self)
            return;
    }
}
