// Signature update and file download.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "dialogs.h"

#include "platform/logging.h"

#include "update/signatureinstaller.h"
#include "update/transfer.h"
#include "update/updatesignature.h"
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

// Why a transfer failed, in the words of the status line. limit: the size the answer was
// allowed, which for the list is the size the server announced.
QString failureReason(const Transfer::Result &result, const QUrl &address, qint64 limit, int idleTimeoutMs)
{
    switch (result.failure) {
    case Transfer::Failure::NotHttps:
        return MainWindow::tr("not an HTTPS address");
    case Transfer::Failure::Redirect:
        return MainWindow::tr("redirected away from HTTPS");
    case Transfer::Failure::Untrusted:
        return MainWindow::tr("certificate of %1 not trusted").arg(address.host());
    case Transfer::Failure::NoConnection:
        return MainWindow::tr("no connection to %1").arg(address.host());
    case Transfer::Failure::HttpStatus:
        return MainWindow::tr("HTTP status %1").arg(result.httpStatus);
    case Transfer::Failure::SizeMismatch:
        if (result.bytes > limit || result.announced > limit)
            return MainWindow::tr("size mismatch, %1 bytes announced, more received").arg(limit);
        return MainWindow::tr("size mismatch, %1 bytes announced, %2 received")
            .arg(result.announced >= 0 ? result.announced : limit)
            .arg(result.bytes);
    case Transfer::Failure::Stalled:
        return MainWindow::tr("stalled for %1 s").arg(idleTimeoutMs / 1000.0);
    case Transfer::Failure::Storage:
        return MainWindow::tr("the file could not be stored");
    case Transfer::Failure::None:
    case Transfer::Failure::Other:
        break;
    }
    return MainWindow::tr("transfer failed");
}

} // namespace

bool MainWindow::downloadFile(const QString &url, const QString &filePath)
{
    const QUrl address(url, QUrl::TolerantMode);
    const QString name = UpdateFormat::fileNameOf(url);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;

    // A failed transfer leaves the bar as it found it; the status line says why it failed.
    const bool barWasHidden = ui->progressBar_2->isHidden();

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
        const QString why = failureReason(result, address, m_downloadLimit, m_updateIdleTimeoutMs);
        qCWarning(lcUpdate) << "download of" << address.toDisplayString() << "failed:" << why << '(' << result.error << ')';
        ui->label_2->setText(tr("Download Not Completed: %1").arg(why));
        ui->progressBar_2->setVisible(!barWasHidden);
        ui->groupBox_5->show();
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
    // The button's colours come from its own style sheet, which has no disabled state: while
    // the update runs, later declarations grey it.
    const QString look = ui->updateButton->styleSheet();
    ui->updateButton->setStyleSheet(look + QStringLiteral("\nbackground-color: rgb(160, 160, 160);\ncolor: rgb(230, 230, 230);"));
    ui->updateButton->setEnabled(false);
    runSignatureUpdate();
    ui->updateButton->setEnabled(true);
    ui->updateButton->setStyleSheet(look);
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
        const QString why = failureReason(answer, versionUrl, kMaxVersionReplyBytes, m_updateIdleTimeoutMs);
        qCWarning(lcUpdate) << "version request failed:" << why << '(' << answer.error << ')';
        ui->label_2->setText(tr("No Working Internet: %1").arg(why));
        ui->groupBox_5->show();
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
    QString refused;
    if (UpdateFormat::fileNameOf(reply.address) != UpdateFormat::listFileName())
        refused = tr("the list address does not name %1").arg(UpdateFormat::listFileName());
    else if (m_downloadLimit > SignatureInstaller::kMaxListBytes)
        refused = tr("a list of %1 bytes is over the limit of %2 MiB").arg(m_downloadLimit).arg(SignatureInstaller::kMaxListBytes >> 20);
    const bool downloaded = refused.isEmpty() && downloadFile(reply.address, appLocation);
    m_downloadLimit = -1;
    if (!downloaded) {
        if (!refused.isEmpty()) {
            qCWarning(lcUpdate) << "list not fetched:" << refused;
            ui->label_2->setText(tr("Download Not Completed: %1").arg(refused));
            ui->groupBox_5->show();
        }
        Dialogs::information(tr("Download Not Completed. Try Again"));
        return;
    }

    ui->label_2->setText(tr("Installing Updates"));
    const QString listPath = QDir(appLocation).filePath(UpdateFormat::listFileName());
    // A list of another size is not the one announced: stop here, leaving it for inspection.
    const qint64 stored = QFileInfo(listPath).size();
    if (stored != UpdateFormat::number(reply.size)) {
        qCWarning(lcUpdate) << "list not installed: announced" << reply.size << "bytes, stored" << stored;
        ui->label_2->setText(tr("Installing Updates: size mismatch, %1 bytes announced, %2 received")
                                 .arg(UpdateFormat::number(reply.size))
                                 .arg(stored));
        return;
    }
    // A list the publisher did not sign, or not this one, is not installed nor kept.
    if (!UpdateSignature::verifyList(reply, listPath, config().updatePublicKey, &refused)) {
        QFile::remove(listPath);
        qCWarning(lcUpdate) << "list not installed:" << refused;
        ui->label_2->setText(tr("Download Not Completed: %1").arg(refused));
        Dialogs::information(tr("Download Not Completed. Try Again"));
        return;
    }

    connOpen();
    const SignatureInstaller::Result installed = SignatureInstaller::installUpdate(
        listPath, QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false), appLocation,
        localText, reply.number);
    connClose();
    QFile::remove(listPath);

    if (!installed.ok) {
        qCWarning(lcUpdate) << "signature update not installed:" << installed.error;
        ui->label_2->setText(tr("Install Not Completed"));
        Dialogs::information(tr("Install Not Completed. Try Again"));
        ui->groupBox_5->hide();
        return;
    }

    // Matched from the next file on; before the first load of a run the table is read anyway.
    for (const QString &digest : qAsConst(installed.digests))
        addSignature(digest);
    checkProtection();  // shows the new version, and "Protected" where the old database was unusable
    ui->label_2->setText(tr("Install Complete"));
    Dialogs::information(tr("Update Successfully Completed"));
    ui->groupBox_5->hide();
}
