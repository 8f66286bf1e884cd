// Scan commands of the Home and Scan tabs, and the stop request.
#include "mainwindow.h"
#include "ui_mainwindow.h"

void MainWindow::on_pushButton_2_clicked() {}
void MainWindow::on_pushButton_clicked() {}
void MainWindow::on_pushButton_6_clicked() {}
void MainWindow::killScan() { _killLoopFlag = true; }
QString MainWindow::GetUser() { return QString(); }
