#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

class FileWatcher;
class QFileSystemWatcher;
class QObject;

// The real-time watch of the user's folders: which folders, how a folder is listed, and
// which of its changes lead to a verdict. The window holds the snapshots and the watchers.
namespace FolderWatch {

// Desktop, Downloads, Documents, the temporary folder and the home folder, in that order.
QStringList watchedFolders();

// The names of a folder's entries: files and folders, no "." and "..", no hidden ones.
QStringList entryListing(const QString &folder);

struct Change
{
    QStringList added; // new names, and names that something was renamed to
    QStringList removed;
};

// Compares two listings as name sets.
Change compare(const QStringList &before, const QStringList &after);

// The path of an entry handed to the verdict.
QString entryPath(const QString &folder, const QString &name);

} // namespace FolderWatch

// Decides when a file that arrived or changed in a watched folder is judged, whatever its
// name: once its content has settled (size and modification time unchanged for a quiet
// moment, so a file still being written is not judged half-done), and once for each content
// it settles on. A file looked at again with the content it was last judged with is not
// judged again; one read again with the same bytes (touched, rewritten) is no new find.
class SettleTracker
{
public:
    static constexpr int kDefaultQuietMs = 500;
    explicit SettleTracker(int quietMs = kDefaultQuietMs);

    // The file's present content counts as judged (what was there when the watch began).
    void accept(const QString &path);
    // The file may have new content: it is looked at until it settles.
    void touch(const QString &path, qint64 nowMs);
    // The file is gone: whatever comes later under its name is new.
    void forget(const QString &path);
    // The waiting files whose content has settled on something not yet judged, now counted
    // as judged. Files that have gone or are no longer regular files stop waiting.
    QStringList takeSettled(qint64 nowMs);
    // A settled file was read with this content (its digest): true when that content is not
    // the one last read under the name, which it now is.
    bool takeNewContent(const QString &path, const QString &digest);
    bool hasWaiting() const { return !m_waiting.isEmpty(); }
    void clear();

    // What identifies one content of a file without reading it.
    struct Look
    {
        quint64 device = 0;
        quint64 inode = 0;
        qint64 size = -1;
        qint64 modifiedNs = 0;
        bool operator==(const Look &other) const
        {
            return device == other.device && inode == other.inode && size == other.size
                && modifiedNs == other.modifiedNs;
        }
        bool operator!=(const Look &other) const { return !(*this == other); }
    };

private:
    struct Waiting
    {
        Look look;
        qint64 sinceMs = 0;
    };

    int m_quietMs;
    QHash<QString, Waiting> m_waiting;
    QHash<QString, Look> m_judged;
    QHash<QString, QString> m_contents; // the digest last read of each file
};

namespace FolderWatch { } // namespace FolderWatch

// Owns the watchers of the real-time watch. Watchers are created without a parent: one per
// folder, and one for the files listed in them. Releasing them while a notification is being handled (a verdict may
// process events, and a save may switch the watch off from there) only disconnects them; they are deleted once the
// outermost notification has returned, because a watcher must not be deleted from inside its own signal.
class WatcherPool
{
public:
    WatcherPool() = default;
    ~WatcherPool();
    WatcherPool(const WatcherPool &) = delete;
    WatcherPool &operator=(const WatcherPool &) = delete;

    QFileSystemWatcher *create();
    FileWatcher *createFileWatcher();
    void release();
    bool isEmpty() const { return m_active.isEmpty(); }
    int size() const { return m_active.size(); }

    // Held for the duration of a notification.
    class Busy
    {
    public:
        explicit Busy(WatcherPool &pool);
        ~Busy();
        Busy(const Busy &) = delete;
        Busy &operator=(const Busy &) = delete;

    private:
        WatcherPool &m_pool;
    };

private:
    void deleteRetired();

    QList<QObject *> m_active;
    QList<QObject *> m_retired;
    int m_busy = 0;
};
