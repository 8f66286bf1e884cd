// Storage-device protection and the real-time folder watch.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "history/quarantine.h"
#include "platform/filewatcher.h"
#include "platform/nativename.h"
#include "protect/devicecleaner.h"
#include "protect/folderwatch.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QTimer>

void MainWindow::slotDeviceAdded(const QString &device)
{
    // Every arrival is cleaned, whatever "USB Protection" says: what the cleaning deletes is
    // kept in the quarantine first, so nothing of the stick is lost.
    // Devices that arrive while one is being cleaned wait their turn, in arrival order.
    m_pendingDevices.append(device);
    if (!m_deviceCleaning)
        cleanNextDevice();
}

void MainWindow::cleanNextDevice()
{
    if (m_pendingDevices.isEmpty())
        return;
    const QString dev = m_pendingDevices.takeFirst();
    showBalloon(tr("Scanning New Device"), dev);

    // A device string that cannot be written as one interpreter word gets no call at all.
    QStringList calls;
    auto addRow = [&calls, &dev](int row) {
        const QString call = DeviceCleaner::interpreterCall(dev, row);
        if (!call.isEmpty())
            calls << call;
    };
    addRow(0);
    if (DeviceCleaner::hasAutorun(dev)) {
        for (int row = 1; row < DeviceCleaner::kRowCount; ++row)
            addRow(row);
    }

    // The interpreter keeps what it deletes in this user's quarantine and tells here what it
    // had to leave on the device.
    Quarantine::Store quarantine(appLocation);
    quarantine.prepare();
    const QString report = Quarantine::Store::folderIn(appLocation)
        + QStringLiteral("/.kept-back-%1").arg(QCoreApplication::applicationPid());
    QFile::remove(report);
    qputenv(DeviceCleaner::kQuarantineVariable, Platform::nameToBytes(appLocation));
    qputenv(DeviceCleaner::kKeptBackVariable, Platform::nameToBytes(report));

    // The rows run while the event loop goes on, so the balloon above is painted and the
    // window answers during a long cleaning.
    m_deviceCleaning = new CommandSequence(m_runner, calls, this);
    connect(m_deviceCleaning, &CommandSequence::finished, this, [this, report] {
        m_deviceCleaning->deleteLater();
        m_deviceCleaning = nullptr;
        QFile file(report);
        const QByteArray told = file.open(QIODevice::ReadOnly) ? file.read(1 << 20) : QByteArray();
        file.close();
        QFile::remove(report);
        const QString keptBack = DeviceCleaner::keptBackText(DeviceCleaner::parseKeptBack(told));
        showBalloon(keptBack.isEmpty() ? QStringLiteral("Now Your Device is Safe")
                                       : QStringLiteral("Now Your Device is Safe\n") + keptBack);
        cleanNextDevice();
    });
    m_deviceCleaning->start();
}

void MainWindow::rtp()
{
    if (!m_settleClock.isValid())
        m_settleClock.start();
    if (!m_settleTimer) {
        m_settleTimer = new QTimer(this);
        m_settleTimer->setInterval(100);
        connect(m_settleTimer, &QTimer::timeout, this, &MainWindow::judgeSettledFiles);
    }
    // Every folder is watched before any of their files: the kernel allows each user a
    // limited number of watches, and a crowded folder must not use up those of the folders
    // after it, whose arrivals would then go unseen.
    const QStringList folders = FolderWatch::watchedFolders();
    for (const QString &folder : folders)
        addWatchPath(folder);

    // One more watcher for the files listed in the folders: a folder's own notifications do
    // not tell when a listed file gets new content. It keeps its files in a hash, so a folder
    // of many thousand files costs the same per file as a small one.
    m_fileWatcher = m_folderWatchers.createFileWatcher();
    connect(m_fileWatcher, &FileWatcher::fileChanged, this, &MainWindow::fileUpdated);
    // What is there already is not judged, unless it changes.
    for (const QString &folder : folders) {
        const QStringList listing = _currContents.value(folder);
        for (const QString &name : listing)
            watchFile(FolderWatch::entryPath(folder, name), false);
    }
}

void MainWindow::addWatchPath(QString path)
{
    _sysWatcher = m_folderWatchers.create();
    connect(_sysWatcher, &QFileSystemWatcher::directoryChanged, this, &MainWindow::directoryUpdated);
    connect(_sysWatcher, &QFileSystemWatcher::fileChanged, this, &MainWindow::fileUpdated);
    _sysWatcher->addPath(path);
    if (QFileInfo(path).isDir()) {
        const QStringList listing = FolderWatch::entryListing(path);
        _currContents.insert(path, listing);
        // What is there already is not judged, unless it changes (rtp watches the files of
        // its folders once all of them are watched).
        for (const QString &name : listing)
            watchFile(FolderWatch::entryPath(path, name), false);
    }
}

void MainWindow::watchFile(const QString &path, bool judge)
{
    if (!m_fileWatcher)
        return;
    // A file this user cannot read cannot be judged either (another user's file in the
    // shared temporary folder).
    const QFileInfo file(path);
    if (!file.isFile() || !file.isReadable())
        return;
    // Past the kernel's limit of watches the file is still judged when it arrives; only a
    // later change in place goes unseen (the watcher says so once).
    m_fileWatcher->addFile(path);
    if (judge) {
        m_settling.touch(path, m_settleClock.elapsed());
        if (!m_settleTimer->isActive())
            m_settleTimer->start();
    } else {
        m_settling.accept(path);
    }
}

void MainWindow::directoryUpdated(const QString &changedPath)
{
    // The text belongs to the watcher that reports it, and the watch may be switched off
    // while a verdict processes events.
    const QString path = changedPath;
    WatcherPool::Busy busy(m_folderWatchers);

    const QStringList listing = FolderWatch::entryListing(path);
    const FolderWatch::Change change = FolderWatch::compare(_currContents.value(path), listing);
    // Up to date before any verdict, so a notification handled while a verdict runs does
    // not judge the same names again.
    _currContents.insert(path, listing);

    // A name that went is forgotten, so a file given that name later is new. A new name,
    // a file created or renamed in, is judged once what is written to it has settled.
    for (const QString &name : change.removed)
        m_settling.forget(FolderWatch::entryPath(path, name));
    for (const QString &name : change.added)
        watchFile(FolderWatch::entryPath(path, name), true);
}

void MainWindow::fileUpdated(const QString &path)
{
    // A listed file was written to, replaced or removed; it is looked at until it settles.
    if (m_folderWatchers.isEmpty())
        return;
    m_settling.touch(path, m_settleClock.elapsed());
    if (m_settleTimer && !m_settleTimer->isActive())
        m_settleTimer->start();
    // The watch follows the name, not the file: one replaced under this name (saved through
    // a temporary file and a rename) is watched from now on instead of the one that went.
    if (m_fileWatcher) {
        m_fileWatcher->removeFile(path);
        if (QFileInfo(path).isFile())
            m_fileWatcher->addFile(path);
    }
}

void MainWindow::judgeSettledFiles()
{
    WatcherPool::Busy busy(m_folderWatchers);
    const QStringList settled = m_settling.takeSettled(m_settleClock.elapsed());
    if (!m_settling.hasWaiting())
        m_settleTimer->stop();

    const int rowsBefore = ui->tableWidget->rowCount();
    for (const QString &file : settled) {
        if (m_folderWatchers.isEmpty())
            break;
        // A touch, or a rewrite with the same bytes, settles again: it adds no second row.
        QString name;
        if (judgeAndRecord(
                file, [this, &file](const QString &hex) { return m_settling.takeNewContent(file, hex); }, &name)
            > 0)
            tellThreat(name, file); // whoever saved it learns at once, also without the window in sight
    }
    if (ui->tableWidget->rowCount() != rowsBefore)
        saveThreatsToFile();
}

void MainWindow::updateRealTimeWatch()
{
    if (m_saved.realTime) {
        if (m_folderWatchers.isEmpty())
            rtp();
        return;
    }
    if (m_folderWatchers.isEmpty())
        return;
    m_folderWatchers.release();
    _sysWatcher = nullptr;
    m_fileWatcher = nullptr;
    _currContents.clear();
    m_settling.clear();
    if (m_settleTimer)
        m_settleTimer->stop();
}
