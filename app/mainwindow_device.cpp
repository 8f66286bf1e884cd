// Storage-device protection and the real-time folder watch.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "protect/devicecleaner.h"
#include "protect/folderwatch.h"

#include <QFileInfo>
#include <QFileSystemWatcher>

void MainWindow::slotDeviceAdded(const QString &device)
{
    // Cleaning deletes every program and ".ini" file of a stick that carries an autorun file;
    // that happens only for a user who asked for it.
    if (!m_saved.usb)
        return;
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

    // The rows run while the event loop goes on, so the balloon above is painted and the
    // window answers during a long cleaning.
    m_deviceCleaning = new CommandSequence(m_runner, calls, this);
    connect(m_deviceCleaning, &CommandSequence::finished, this, [this] {
        m_deviceCleaning->deleteLater();
        m_deviceCleaning = nullptr;
        showBalloon(QStringLiteral("Now Your Device is Safe"));
        cleanNextDevice();
    });
    m_deviceCleaning->start();
}

void MainWindow::rtp()
{
    const QStringList folders = FolderWatch::watchedFolders();
    for (const QString &folder : folders)
        addWatchPath(folder);
}

void MainWindow::addWatchPath(QString path)
{
    _sysWatcher = m_folderWatchers.create();
    connect(_sysWatcher, &QFileSystemWatcher::directoryChanged, this, &MainWindow::directoryUpdated);
    connect(_sysWatcher, &QFileSystemWatcher::fileChanged, this, &MainWindow::fileUpdated);
    _sysWatcher->addPath(path);
    if (QFileInfo(path).isDir())
        _currContents.insert(path, FolderWatch::entryListing(path));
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
    if (!change.judged())
        return;

    const int rowsBefore = ui->tableWidget->rowCount();
    for (const QString &name : change.added) {
        if (m_folderWatchers.isEmpty())
            break;
        scanFileRtp(FolderWatch::entryPath(path, name));
    }
    if (ui->tableWidget->rowCount() != rowsBefore)
        saveThreatsToFile();
}

void MainWindow::fileUpdated(const QString &path)
{
    // Only folders are watched.
    Q_UNUSED(path);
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
    _currContents.clear();
}
