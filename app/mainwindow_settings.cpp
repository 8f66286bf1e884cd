// Settings store and hosts-file protection.
#include "mainwindow.h"
#include "ui_mainwindow.h"

void MainWindow::loadSettings() {}
void MainWindow::saveSettings() {}
void MainWindow::on_pushButton_10_clicked() {}
void MainWindow::updateHosts() {}
void MainWindow::resetHosts() {}
