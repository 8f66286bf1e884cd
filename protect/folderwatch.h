#pragma once

#include <QList>
#include <QString>
#include <QStringList>

class QFileSystemWatcher;

// The real-time watch of the user's folders: which folders, how a folder is listed, and
// which of its changes lead to a verdict. The window holds the snapshots and the watchers.
namespace FolderWatch {

// Desktop, Downloads, Documents, the temporary folder and the home folder, in that order.
QStringList watchedFolders();

// The names of a folder's entries: files and folders, no "." and "..", no hidden ones.
QStringList entryListing(const QString &folder);

struct Change
{
    QStringList added;
    QStringList removed;
    // A change that both adds and removes names (a rename, a download given its final
    // name) is not judged; one that only adds names is.
    bool judged() const { return !added.isEmpty() && removed.isEmpty(); }
};

// Compares two listings as name sets.
Change compare(const QStringList &before, const QStringList &after);

// The path of an entry handed to the verdict.
QString entryPath(const QString &folder, const QString &name);

} // namespace FolderWatch

// Owns the watchers of the real-time watch. Watchers are created without a parent, one per
// folder. Releasing them while a notification is being handled (a verdict may process events,
// and a save may switch the watch off from there) only disconnects them; they are deleted
// once the outermost notification has returned, because a watcher must not be deleted from
// inside its own signal.
class WatcherPool
{
public:
    WatcherPool() = default;
    ~WatcherPool();
    WatcherPool(const WatcherPool &) = delete;
    WatcherPool &operator=(const WatcherPool &) = delete;

    QFileSystemWatcher *create();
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

    QList<QFileSystemWatcher *> m_active;
    QList<QFileSystemWatcher *> m_retired;
    int m_busy = 0;
};
