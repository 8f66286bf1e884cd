// Process guard and startup cleaning.
#include "mainwindow.h"

void MainWindow::scanProcesses() {}
void MainWindow::killProcess(QString pid) { Q_UNUSED(pid); }
void MainWindow::killMalwares() {}
void MainWindow::startupRegistryClean() {}
void MainWindow::startupFilesClean() {}
