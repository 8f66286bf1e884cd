// Signature update and file download.
#include "mainwindow.h"
#include "ui_mainwindow.h"

bool MainWindow::downloadFile(const QString &url, const QString &filePath) { Q_UNUSED(url); Q_UNUSED(filePath); return false; }
void MainWindow::on_updateButton_clicked() {}
