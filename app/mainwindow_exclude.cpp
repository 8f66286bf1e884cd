// Exclusion lists of the Exclude tab.
#include "mainwindow.h"
#include "ui_mainwindow.h"

void MainWindow::on_pushButton_7_clicked() {}
void MainWindow::on_pushButton_8_clicked() {}
void MainWindow::on_pushButton_9_clicked() {}
void MainWindow::on_pushButton_11_clicked() {}
void MainWindow::saveExcludeFolders() {}
void MainWindow::saveExcludeFiles() {}
void MainWindow::loadExclude() {}
void MainWindow::loadExcludeFiles() {}
void MainWindow::loadExcludeFolders() {}
