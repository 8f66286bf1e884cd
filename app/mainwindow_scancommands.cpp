// Scan commands of the Home and Scan tabs, the hand-offs that judge or scan, one scan at a
// time, and the stop request.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "dialogs.h"

#include "platform/userfolders.h"
#include "platform/logging.h"

#include <QCoreApplication>
#include <QDir>
#include <QTimer>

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
    return ScanSession::quickScanFolders();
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

bool MainWindow::beginScan()
{
    // The folder walk keeps the window answering, so a click or a hand-off can arrive in
    // the middle of a scan. A second scan started there would run inside the first, and its
    // end would put back the "Scan Options" panel while the first still runs.
    return m_session.begin();
}

void MainWindow::endScan()
{
    m_session.end();
    if (m_session.hasWaiting())
        QTimer::singleShot(0, this, &MainWindow::runQueuedHandOff);
}

bool MainWindow::carryOutHandOff(const HandOff::Request &request)
{
    // Every request waits its turn and is carried out from the event loop: the launch that
    // sent it is answered first, and a "-h" that came after a "-s" still holds once that
    // file has been judged.
    if (m_session.queue(request) == ScanSession::Queued::Refused) {
        qCWarning(lcApp) << "hand-off refused, too many are waiting for the running scan:" << request.path;
        return false;
    }
    QTimer::singleShot(0, this, &MainWindow::runQueuedHandOff);
    return true;
}

void MainWindow::runQueuedHandOff()
{
    if (!m_session.hasWaiting())
        return;
    // A judgement or scan waits for the one running; what is before it waits with it.
    const HandOff::Action next = m_session.nextWaiting().action;
    if (m_session.isRunning() && (next == HandOff::Action::JudgeFile || next == HandOff::Action::ScanFolder))
        return;
    performHandOff(m_session.takeWaiting());
    if (m_handOffObserver)
        m_handOffObserver();
    // One a turn of the event loop: a quit ends the loop before the next is carried out.
    if (m_session.hasWaiting())
        QTimer::singleShot(0, this, &MainWindow::runQueuedHandOff);
}

void MainWindow::performHandOff(const HandOff::Request &request)
{
    // A stop request made while a judgement or scan ran ends with it; the finds are saved at
    // once, as after every scan, so that they outlive the process.
    switch (request.action) {
    case HandOff::Action::Hide:
        hide();
        break;
    case HandOff::Action::JudgeFile:
    case HandOff::Action::ScanFolder:
        if (_killLoopFlag)
            return;
        beginScan();
        if (request.showWindow)
            showNormal();
        if (request.action == HandOff::Action::ScanFolder)
            ui->tabWidget->setCurrentIndex(1);
        ui->groupBox->hide();
        ui->groupBox_2->show();
        if (request.action == HandOff::Action::ScanFolder)
            scanFolder(request.path);
        else
            tellVerdict(request.path);
        ui->groupBox->show();
        ui->groupBox_2->hide();
        _killLoopFlag = false;
        saveThreatsToFile();
        if (request.action == HandOff::Action::ScanFolder)
            showBalloon(tr("Scan Completed....."));
        endScan();
        break;
    case HandOff::Action::Quit:
        QCoreApplication::quit();
        break;
    case HandOff::Action::Show:
        showNormal();
        break;
    }
}

void MainWindow::tellVerdict(const QString &path)
{
    // Whoever asked from a command line sees the answer, also where the row is out of sight.
    QString name;
    const int matches = scanFileRtp(path, &name);
    if (matches < 0)
        showBalloon(tr("Not scanned, the file cannot be read or is too large: %1").arg(path));
    else if (matches == 0)
        showBalloon(tr("No threat found: %1").arg(path));
    else
        tellThreat(name, path);
}

void MainWindow::tellThreat(const QString &name, const QString &path)
{
    if (name.isEmpty())
        showBalloon(tr("Threat found: %1").arg(path));
    else
        showBalloon(tr("Threat found (%1): %2").arg(name, path));
}

void MainWindow::on_pushButton_2_clicked()
{
    // Also taken before the folder dialog, which runs an event loop of its own.
    if (!beginScan())
        return;
    const bool quick = ui->quick_scan_radio->isChecked();
    const bool custom = !quick && ui->custom_scan_radio->isChecked();
    const bool full = !quick && !custom && ui->full_scan_radio->isChecked();

    QString customFolder;
    if (custom) {
        // Asked before anything is shown, so that a cancelled dialog leaves no trace at all.
        customFolder = Dialogs::getExistingDirectory(this, tr("Open Directory"), QDir::currentPath(),
                                                     QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
        if (customFolder.isEmpty()) {
            endScan();
            return;
        }
    }

    showBalloon(tr("Loading Database....."));
    ui->groupBox->hide();
    if (quick || custom || full) {
        if (quick)
            walkFolders(quickScanFolders());
        else if (custom)
            walkFolders({customFolder});
        else
            walkFolders(ScanSession::fullScanFolders());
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
    endScan();
}

void MainWindow::on_pushButton_clicked()
{
    // During a scan the Home command starts nothing; it brings the running scan to the front.
    if (!beginScan()) {
        ui->tabWidget->setCurrentIndex(1);
        return;
    }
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
    endScan();
}

void MainWindow::on_pushButton_6_clicked() { }

void MainWindow::killScan()
{
    _killLoopFlag = true;
}
