// Process guard and startup cleaning.
#include "mainwindow.h"

#include "history/quarantine.h"
#include "platform/userfolders.h"
#include "protect/processguard.h"
#include "protect/startupcleaner.h"

#include <QFile>

void MainWindow::scanProcesses()
{
    const QString listFile = ProcessGuard::listFilePath(appLocation);
    // Only a list written by this run is read: the process numbers of an older one may
    // belong to other programs by now.
    if (!listFile.isEmpty())
        QFile::remove(listFile);
    send_to_terminal(ProcessGuard::listerCommand(appLocation));
    ProcessGuard::check(
        listFile, [this](const QString &path) { return scanFile(path); },
        [this](const QString &pid) { killProcess(pid); });
}

void MainWindow::killProcess(QString pid)
{
    const QString command = ProcessGuard::killCommand(pid);
    if (!command.isEmpty())
        send_to_terminal(command);
}

void MainWindow::killMalwares()
{
    const QStringList commands = ProcessGuard::killListCommands();
    for (const QString &command : commands)
        send_to_terminal(command);
}

void MainWindow::startupRegistryClean()
{
    const QStringList keys = StartupCleaner::autostartKeys();
    for (const QString &key : keys)
        StartupCleaner::cleanKey(key);
    send_to_terminal(StartupCleaner::companionCommand(appLocation));
}

void MainWindow::startupFilesClean()
{
    // What the quarantine has kept longer than it keeps anything goes at every start.
    Quarantine::Store quarantine(appLocation);
    quarantine.purgeOlderThan(quarantine.limits().maxAgeDays);
    StartupCleaner::cleanStartupFolder(Platform::startupFolder(), quarantine);
}
