#include "folderwatch.h"

#include "platform/locations.h"

#include <QDir>
#include <QFileSystemWatcher>
#include <QSet>

namespace FolderWatch {

QStringList watchedFolders()
{
    return {Platform::desktopFolder(), Platform::downloadsFolder(), Platform::documentsFolder(),
            Platform::tempFolder(), Platform::homeFolder()};
}

QStringList entryListing(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::AllDirs | QDir::NoDotAndDotDot, QDir::DirsFirst | QDir::Name);
}

Change compare(const QStringList &before, const QStringList &after)
{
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

void WatcherPool::release()
{
    for (QFileSystemWatcher *watcher : qAsConst(m_active))
        QObject::disconnect(watcher, nullptr, nullptr, nullptr);
    m_retired.append(m_active);
    m_active.clear();
    if (m_busy == 0)
        deleteRetired();
}

void WatcherPool::deleteRetired()
{
    const QList<QFileSystemWatcher *> retired = m_retired;
    m_retired.clear();
    qDeleteAll(retired);
}

WatcherPool::Busy::Busy(WatcherPool &pool)
    : m_pool(pool)
{
    ++m_pool.m_busy;
}

WatcherPool::Busy::~Busy()
{
    if (--m_pool.m_busy == 0)
        m_pool.deleteRetired();
}
