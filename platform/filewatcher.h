#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class FileWatcherPrivate;

// Reports when single files are written to, change their status, are moved or removed. A
// watch belongs to the file the name led to when it was added (a link is followed): a file
// replaced under the name is watched only once its name is added again.
//
// Adding, removing and reporting a file take the same time however many are watched: the
// watched names are kept in hash tables, never in a list that is searched. The kernel allows
// each user a limited number of watches; once it refuses one, addFile says so (one warning
// is logged for the watcher, not one per file) and later files are tried again in case
// watches have been given back meanwhile.
class FileWatcher : public QObject
{
    Q_OBJECT
public:
    enum class Result {
        Watched,
        AlreadyWatched,
        Missing, // nothing (or no file) under the name
        LimitReached, // the kernel's limit of watches for this user
        Failed // no watch could be set up (no right, no watcher instance)
    };

    explicit FileWatcher(QObject *parent = nullptr);
    ~FileWatcher() override;

    Result addFile(const QString &path);
    void removeFile(const QString &path);
    bool isWatched(const QString &path) const { return m_watches.contains(path); }
    int count() const { return m_watches.size(); }

signals:
    // The file under the name changed or went. After it went (removed, or renamed away) the
    // name is no longer watched.
    void fileChanged(const QString &path);

private:
    void readEvents();
    void drop(int watch);

    std::unique_ptr<FileWatcherPrivate> d;
    QHash<QString, int> m_watches; // name -> the kernel's watch
    QHash<int, QStringList> m_names; // watch -> its names (more than one for hard links)
    bool m_limitReached = false; // told once for the watcher
};
