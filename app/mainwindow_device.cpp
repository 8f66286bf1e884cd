// Storage-device protection and the real-time folder watch.
#include "mainwindow.h"

void MainWindow::slotDeviceAdded(const QString &device) { Q_UNUSED(device); }
void MainWindow::addWatchPath(QString path) { Q_UNUSED(path); }
void MainWindow::directoryUpdated(const QString &path) { Q_UNUSED(path); }
void MainWindow::fileUpdated(const QString &path) { Q_UNUSED(path); }
void MainWindow::rtp() {}
void MainWindow::updateRealTimeWatch() {}
