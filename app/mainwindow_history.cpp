// Threat history: the threat table, its file and the deletion of threats.
#include "mainwindow.h"
#include "ui_mainwindow.h"

void MainWindow::saveThreatsToFile() {}
void MainWindow::loadThreatsFromFile() {}
void MainWindow::on_pushButton_3_clicked() {}
void MainWindow::on_pushButton_4_clicked() {}
void MainWindow::appendThreatRow(const QString &name, const QString &path) { Q_UNUSED(name); Q_UNUSED(path); }
