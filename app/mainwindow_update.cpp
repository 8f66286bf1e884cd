// Signature update and file download.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "dialogs.h"

#include "update/signatureinstaller.h"
#include "update/transfer.h"
#include "update/updateformat.h"
#include "update/versionfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <climits>

namespace {

// "NUMBER@SIZE@ADDRESS" is a line of text; a server that sends more is not an update server.
constexpr qint64 kMaxVersionReplyBytes = 64 * 1024;

Transfer::Options transferOptions(const AppConfig &config, const QString &appLocation, int idleTimeoutMs)
{
    Transfer::Options options;
    options.idleTimeoutMs = idleTimeoutMs;
    options.extraCaCertificates = Transfer::extraAuthorities(config.caCertificates, appLocation);
    return options;
}

} // namespace

bool MainWindow::downloadFile(const QString &url, const QString &filePath)
{
    const QUrl address(url, QUrl::TolerantMode);
    const QString name = UpdateFormat::fileNameOf(url);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;

    // A failed transfer leaves the panel as it found it.
    const bool panelWasHidden = ui->groupBox_5->isHidden();
    const bool barWasHidden = ui->progressBar_2->isHidden();
    const QString statusBefore = ui->label_2->text();

    ui->groupBox_5->show();
    ui->label_2->setText(tr("Downloading Updates"));
    ui->progressBar_2->setRange(0, 100);
    ui->progressBar_2->setValue(0);
    ui->progressBar_2->show();

    Transfer::Options options = transferOptions(config(), appLocation, m_updateIdleTimeoutMs);
    options.maxBytes = m_downloadLimit;
    Transfer transfer(options);
    connect(&transfer, &Transfer::progress, this, &MainWindow::showDownloadProgress);
    const Transfer::Result result = transfer.download(address, QDir(filePath).filePath(name));

    if (!result.ok) {
        ui->label_2->setText(statusBefore);
        ui->progressBar_2->setVisible(!barWasHidden);
        ui->groupBox_5->setVisible(!panelWasHidden);
        return false;
    }
    ui->progressBar_2->hide();
    ui->label_2->setText(tr("Download Complete"));
    return true;
}

void MainWindow::showDownloadProgress(qint64 received, qint64 total)
{
    // Without a length in the answer, the size the update server announced is the measure.
    if (total < 0 && m_downloadLimit > 0)
        total = m_downloadLimit;
    if (total <= 0) {
        ui->progressBar_2->setRange(0, 0);  // size not announced: busy indicator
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
    ui->updateButton->setEnabled(false);
    runSignatureUpdate();
    ui->updateButton->setEnabled(true);
    m_updateRunning = false;
}

void MainWindow::runSignatureUpdate()
{
    const QString localText = VersionFile::read(appLocation);

    Transfer::Options options = transferOptions(config(), appLocation, m_updateIdleTimeoutMs);
    options.maxBytes = kMaxVersionReplyBytes;
    Transfer transfer(options);
    const QUrl versionUrl = QUrl(config().updateServer, QUrl::TolerantMode).resolved(QUrl(QStringLiteral("version.php")));
    const Transfer::Result answer = transfer.fetch(versionUrl);
    if (!answer.ok) {
        Dialogs::information(tr("No Working Internet"));
        return;
    }

    const UpdateFormat::VersionReply reply = UpdateFormat::parseVersionReply(answer.body);
    const qint64 local = UpdateFormat::number(localText);
    const qint64 server = UpdateFormat::number(reply.number);
    if (server <= local) {
        Dialogs::information(tr("Database is Up to Date"));
        return;
    }

    // The name is tested first, so no other file of the application folder is ever written.
    // The download stops as soon as it brings more than the server announced: it would fail
    // the size test below anyway, after filling the disk with whatever the server sends.
    // A list larger than any real one is refused from its announced size, unfetched.
    m_downloadLimit = qMax<qint64>(0, UpdateFormat::number(reply.size));
    const bool downloaded = UpdateFormat::fileNameOf(reply.address) == UpdateFormat::listFileName()
        && m_downloadLimit <= SignatureInstaller::kMaxListBytes && downloadFile(reply.address, appLocation);
    m_downloadLimit = -1;
    if (!downloaded) {
        Dialogs::information(tr("Download Not Completed. Try Again"));
        return;
    }

    ui->label_2->setText(tr("Installing Updates"));
    const QString listPath = QDir(appLocation).filePath(UpdateFormat::listFileName());
    // A list of another size is not the one announced: stop here, leaving it for inspection.
    if (QFileInfo(listPath).size() != UpdateFormat::number(reply.size))
        return;

    connOpen();
    const SignatureInstaller::Result installed = SignatureInstaller::installUpdate(
        listPath, QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false), appLocation,
        localText, reply.number);
    connClose();
    QFile::remove(listPath);

    if (!installed.ok) {
        qWarning("Signature update not installed: %s", qUtf8Printable(installed.error));
        ui->label_2->setText(tr("Install Not Completed"));
        Dialogs::information(tr("Install Not Completed. Try Again"));
        ui->groupBox_5->hide();
        return;
    }

    // Matched from the next file on; before the first load of a run the table is read anyway.
    for (const QString &digest : qAsConst(installed.digests))
        addSignature(digest);
    ui->label_5->setText(tr("Database Version : ") + reply.number);
    ui->label_2->setText(tr("Install Complete"));
    Dialogs::information(tr("Update Successfully Completed"));
    ui->groupBox_5->hide();
}
