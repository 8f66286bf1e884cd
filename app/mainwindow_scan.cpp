// Scanning engine: signature database access, file verdict, folder scan.
#include "mainwindow.h"
#include "ui_mainwindow.h"

void MainWindow::connOpen() {}
void MainWindow::connClose() {}
QStringList MainWindow::loadDatabase() { return md5_list; }
bool MainWindow::scanFile(QString path) { Q_UNUSED(path); return false; }
void MainWindow::scanFileRtp(QString path) { Q_UNUSED(path); }
void MainWindow::scanFolder(QString path) { Q_UNUSED(path); }
void MainWindow::ensureSignaturesLoaded() {}
int MainWindow::signatureMatches(const QString &digest) const { return m_signatures.matchCount(digest); }
void MainWindow::addSignature(const QString &digest) { m_signatures.append(digest); }
QString MainWindow::lookupThreatName(const QString &digest) { Q_UNUSED(digest); return QString(); }
