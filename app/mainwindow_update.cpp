// Signature update and file download: the operation lives in update/; this maps its steps
// and its outcome to the window's labels and messages.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "dialogs.h"
#include "statusline.h"

#include "update/signatureupdate.h"

#include <QSqlDatabase>

#include <climits>

namespace {

SignatureUpdate::Options updateOptions(const AppConfig &config, const QString &appLocation, int idleTimeoutMs)
{
    SignatureUpdate::Options options;
    options.appLocation = appLocation;
    options.serverAddress = config.updateServer;
    options.caCertificates = config.caCertificates;
    options.publicKey = config.updatePublicKey;
    // The operation's own limit unless a test shortened it.
    if (idleTimeoutMs > 0)
        options.idleTimeoutMs = idleTimeoutMs;
    return options;
}

// The bar and the status line follow the operation's downloads. A failed one leaves the bar
// as it found it, so that is noted when it starts.
void followDownloads(SignatureUpdate &update, Ui::MainWindow *ui, bool *barWasHidden)
{
    QObject::connect(&update, &SignatureUpdate::downloadStarted, &update, [ui, barWasHidden] {
        *barWasHidden = ui->progressBar_2->isHidden();
        ui->groupBox_5->show();
        StatusLine::show(ui->label_2, MainWindow::tr("Downloading Updates"));
        ui->progressBar_2->setRange(0, 100);
        ui->progressBar_2->setValue(0);
        ui->progressBar_2->show();
    });
    QObject::connect(&update, &SignatureUpdate::downloadFinished, &update, [ui] {
        ui->progressBar_2->hide();
        StatusLine::show(ui->label_2, MainWindow::tr("Download Complete"));
    });
}

void showDownloadFailure(Ui::MainWindow *ui, const QString &why, bool barWasHidden)
{
    StatusLine::show(ui->label_2, MainWindow::tr("Download Not Completed: %1").arg(why));
    ui->progressBar_2->setVisible(!barWasHidden);
    ui->groupBox_5->show();
}

} // namespace

bool MainWindow::downloadFile(const QString &url, const QString &filePath)
{
    SignatureUpdate update(updateOptions(config(), appLocation, m_updateIdleTimeoutMs));
    bool barWasHidden = ui->progressBar_2->isHidden();
    followDownloads(update, ui, &barWasHidden);
    connect(&update, &SignatureUpdate::progress, this, &MainWindow::showDownloadProgress);
    QString why;
    if (update.download(url, filePath, -1, &why))
        return true;
    if (!why.isEmpty())
        showDownloadFailure(ui, why, barWasHidden);
    return false;
}

void MainWindow::showDownloadProgress(qint64 received, qint64 total)
{
    if (total <= 0) {
        ui->progressBar_2->setRange(0, 0); // size not announced: busy indicator
        return;
    }
    int shift = 0;
    while ((total >> shift) > INT_MAX)
        ++shift;
    ui->progressBar_2->setRange(0, int(total >> shift));
    ui->progressBar_2->setValue(int(qBound<qint64>(0, received, total) >> shift));
}

void MainWindow::on_updateButton_clicked()
{
    // The transfers process window events; a click arriving meanwhile would run a second
    // update inside this one and install the same lines twice.
    if (m_updateRunning)
        return;
    m_updateRunning = true;
    // The button's colours come from its own style sheet, which has no disabled state: while
    // the update runs, later declarations grey it.
    const QString look = ui->updateButton->styleSheet();
    ui->updateButton->setStyleSheet(
        look + QStringLiteral("\nbackground-color: rgb(160, 160, 160);\ncolor: rgb(230, 230, 230);"));
    ui->updateButton->setEnabled(false);
    runSignatureUpdate();
    ui->updateButton->setEnabled(true);
    ui->updateButton->setStyleSheet(look);
    m_updateRunning = false;
}

void MainWindow::runSignatureUpdate()
{
    SignatureUpdate::Options options = updateOptions(config(), appLocation, m_updateIdleTimeoutMs);
    options.openDatabase = [this] {
        connOpen();
        return QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false);
    };
    options.closeDatabase = [this] { connClose(); };
    SignatureUpdate update(options);
    bool barWasHidden = ui->progressBar_2->isHidden();
    followDownloads(update, ui, &barWasHidden);
    connect(&update, &SignatureUpdate::progress, this, &MainWindow::showDownloadProgress);
    connect(&update, &SignatureUpdate::installStarted, this,
            [this] { StatusLine::show(ui->label_2, tr("Installing Updates")); });

    const SignatureUpdate::Outcome outcome = update.run();
    switch (outcome.ending) {
    case SignatureUpdate::Ending::NoConnection:
        StatusLine::show(ui->label_2, tr("No Working Internet: %1").arg(outcome.reason));
        ui->groupBox_5->show();
        Dialogs::information(tr("No Working Internet"));
        return;
    case SignatureUpdate::Ending::UpToDate:
        Dialogs::information(tr("Database is Up to Date"));
        return;
    case SignatureUpdate::Ending::DownloadFailed:
        showDownloadFailure(ui, outcome.reason, barWasHidden);
        Dialogs::information(tr("Download Not Completed. Try Again"));
        return;
    case SignatureUpdate::Ending::SizeMismatch:
        StatusLine::show(ui->label_2,
                         tr("Installing Updates: size mismatch, %1 bytes announced, %2 received")
                             .arg(outcome.announced)
                             .arg(outcome.stored));
        return;
    case SignatureUpdate::Ending::Unauthentic:
        // The list arrived whole and was refused: no retry mends that, so the box says why
        // instead of asking for one.
        StatusLine::show(ui->label_2, outcome.reason);
        ui->groupBox_5->show();
        Dialogs::warning(tr("%1.\n\nNothing was installed; the signatures stay as they were. Trying again gets the "
                            "same answer until the update server publishes a list signed with the configured key.")
                             .arg(outcome.reason));
        return;
    case SignatureUpdate::Ending::InstallFailed:
        StatusLine::show(ui->label_2, tr("Install Not Completed"));
        Dialogs::information(tr("Install Not Completed. Try Again"));
        ui->groupBox_5->hide();
        return;
    case SignatureUpdate::Ending::Installed:
        break;
    }
    // Matched from the next file on; before the first load of a run the table is read anyway.
    for (const QString &digest : outcome.digests)
        addSignature(digest);
    checkProtection(); // shows the new version, and "Protected" where the old database was unusable
    StatusLine::show(ui->label_2, tr("Install Complete"));
    Dialogs::information(tr("Update Successfully Completed"));
    ui->groupBox_5->hide();
}
