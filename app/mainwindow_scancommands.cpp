// Scan commands of the Home and Scan tabs, and the stop request.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "dialogs.h"

#include "platform/locations.h"

#include <QDir>

void MainWindow::initScanCommands()
{
    // With no scan type chosen "Scan Now" would walk nothing; a quick scan is the usual choice.
    ui->quick_scan_radio->setChecked(true);
}

QString MainWindow::GetUser()
{
    return Platform::userName();
}

QStringList MainWindow::quickScanFolders()
{
    // Every user's folder, the current user's hidden application data (the walk of the
    // first folder does not enter hidden folders), and the system's programs.
    return {Platform::nativePath(Platform::usersRoot()), Platform::nativePath(Platform::userAppDataRoot()),
            Platform::nativePath(Platform::systemProgramsFolder())};
}

void MainWindow::walkFolders(const QStringList &folders)
{
    ui->groupBox_2->show();
    repaint();
    showBalloon(tr("Scanning Computer....."));
    for (const QString &folder : folders) {
        // A walk that ended on "Cancel" leaves the request pending until the command ends.
        if (!_killLoopFlag)
            scanFolder(folder);
    }
}

void MainWindow::on_pushButton_2_clicked()
{
    const bool quick = ui->quick_scan_radio->isChecked();
    const bool custom = !quick && ui->custom_scan_radio->isChecked();
    const bool full = !quick && !custom && ui->full_scan_radio->isChecked();

    QString customFolder;
    if (custom) {
        // Asked before anything is shown, so that a cancelled dialog leaves no trace at all.
        customFolder = Dialogs::getExistingDirectory(this, tr("Open Directory"), QDir::currentPath(),
                                                     QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
        if (customFolder.isEmpty())
            return;
    }

    showBalloon(tr("Loading Database....."));
    ui->groupBox->hide();
    if (quick || custom || full) {
        if (quick)
            walkFolders(quickScanFolders());
        else if (custom)
            walkFolders({customFolder});
        else
            walkFolders(Platform::scanRoots());
        if (!_killLoopFlag) {
            scanProcesses();
            startupRegistryClean();
        }
        ui->tabWidget->setCurrentIndex(2);
        ui->groupBox_2->hide();
    }
    ui->groupBox->show();
    saveThreatsToFile();
    showBalloon(tr("Scan Completed....."));
    // A "Cancel" made during this command, even after its last walk, ends with it.
    _killLoopFlag = false;
}

void MainWindow::on_pushButton_clicked()
{
    ui->groupBox->hide();
    ui->tabWidget->setCurrentIndex(1);
    walkFolders(quickScanFolders());
    showBalloon(tr("Scan Completed....."));
    ui->tabWidget->setCurrentIndex(2);
    ui->groupBox_2->hide();
    ui->groupBox->show();
    // Saved like every other scan, so its finds survive the program ending before the next save.
    saveThreatsToFile();
    _killLoopFlag = false;
}

void MainWindow::on_pushButton_6_clicked() {}

void MainWindow::killScan()
{
    _killLoopFlag = true;
}
