#include "folderwatch.h"

#include "platform/filestatus.h"
#include "platform/filewatcher.h"
#include "platform/userfolders.h"

#include <QDir>
#include <QFile>
#include <QFileSystemWatcher>
#include <QSet>

namespace FolderWatch {

QStringList watchedFolders()
{
    return {Platform::desktopFolder(), Platform::downloadsFolder(), Platform::documentsFolder(), Platform::tempFolder(),
            Platform::homeFolder()};
}

QStringList entryListing(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::AllDirs | QDir::NoDotAndDotDot, QDir::DirsFirst | QDir::Name);
}

Change compare(const QStringList &before, const QStringList &after)
{
    // Sets drop duplicates and leave the order of the reported names unspecified.
    const QSet<QString> old(before.cbegin(), before.cend());
    const QSet<QString> now(after.cbegin(), after.cend());
    Change change;
    for (const QString &name : now) {
        if (!old.contains(name))
            change.added << name;
    }
    for (const QString &name : old) {
        if (!now.contains(name))
            change.removed << name;
    }
    return change;
}

QString entryPath(const QString &folder, const QString &name)
{
    return folder + QLatin1Char('/') + name;
}

} // namespace FolderWatch

namespace {

// The look of a regular file (a link is looked through, as the verdict reads through it);
// false for anything else or when nothing is there.
bool lookAt(const QString &path, SettleTracker::Look *look)
{
    const Platform::FileStatus status = Platform::statusOf(path);
    if (!status.isRegular())
        return false;
    look->device = status.id.device;
    look->inode = status.id.inode;
    look->size = status.size;
    look->modifiedNs = status.modifiedNs;
    return true;
}

} // namespace

SettleTracker::SettleTracker(int quietMs)
    : m_quietMs(quietMs)
{ }

void SettleTracker::accept(const QString &path)
{
    Look look;
    if (lookAt(path, &look))
        m_judged.insert(path, look);
}

void SettleTracker::touch(const QString &path, qint64 nowMs)
{
    Look look;
    if (!lookAt(path, &look))
        look = Look(); // not there (yet): looked at again until it settles or stays away
    auto it = m_waiting.find(path);
    // An unchanged look keeps its first time, so a burst of notifications does not prolong the
    // wait.
    if (it == m_waiting.end())
        m_waiting.insert(path, {look, nowMs});
    else if (it->look != look)
        *it = {look, nowMs};
}

void SettleTracker::forget(const QString &path)
{
    m_waiting.remove(path);
    m_judged.remove(path);
    m_contents.remove(path);
}

bool SettleTracker::takeNewContent(const QString &path, const QString &digest)
{
    auto it = m_contents.find(path);
    if (it != m_contents.end() && *it == digest)
        return false;
    m_contents.insert(path, digest);
    return true;
}

QStringList SettleTracker::takeSettled(qint64 nowMs)
{
    QStringList settled;
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        Look look;
        if (!lookAt(it.key(), &look))
            look = Look();
        // The quiet time restarts when a change is seen here. With 500 ms, a file touched at 1000
        // and seen changed at 1300 is due from 1800 on.
        if (look != it->look) {
            it->look = look;
            it->sinceMs = nowMs;
            ++it;
            continue;
        }
        if (nowMs - it->sinceMs < m_quietMs) {
            ++it;
            continue;
        }
        // The default look has size -1, which marks absence. It waits out the quiet time too, so a
        // file that is briefly missing while being replaced is still caught.
        if (look == Look()) { // gone, or not a regular file
            it = m_waiting.erase(it);
            continue;
        }
        const auto judged = m_judged.constFind(it.key());
        if (judged == m_judged.cend() || *judged != look) {
            m_judged.insert(it.key(), look);
            settled << it.key();
        }
        it = m_waiting.erase(it);
    }
    return settled;
}

void SettleTracker::clear()
{
    m_waiting.clear();
    m_judged.clear();
    m_contents.clear();
}

WatcherPool::~WatcherPool()
{
    qDeleteAll(m_active);
    qDeleteAll(m_retired);
}

QFileSystemWatcher *WatcherPool::create()
{
    auto *watcher = new QFileSystemWatcher;
    m_active.append(watcher);
    return watcher;
}

FileWatcher *WatcherPool::createFileWatcher()
{
    auto *watcher = new FileWatcher;
    m_active.append(watcher);
    return watcher;
}

void WatcherPool::release()
{
    for (QObject *watcher : qAsConst(m_active))
        QObject::disconnect(watcher, nullptr, nullptr, nullptr);
    m_retired.append(m_active);
    m_active.clear();
    if (m_busy == 0)
        deleteRetired();
}

void WatcherPool::deleteRetired()
{
    const QList<QObject *> retired = m_retired;
    m_retired.clear();
    qDeleteAll(retired);
}

WatcherPool::Busy::Busy(WatcherPool &pool)
    : m_pool(pool)
{
    // Notifications can nest: with two Busy objects, the inner one leaves the count at 1 and only
    // the outer one deletes. The pool must outlive them.
    ++m_pool.m_busy;
}

WatcherPool::Busy::~Busy()
{
    if (--m_pool.m_busy == 0)
        m_pool.deleteRetired();
}
