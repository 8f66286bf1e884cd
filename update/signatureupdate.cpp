#include "signatureupdate.h"

#include "platform/logging.h"
#include "update/signatureinstaller.h"
#include "update/updateformat.h"
#include "update/updatesignature.h"
#include "update/versionfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

namespace {

// "NUMBER@SIZE@ADDRESS" is a line of text; a server that sends more is not an update server.
constexpr qint64 kMaxVersionReplyBytes = 64 * 1024;

} // namespace

SignatureUpdate::SignatureUpdate(const Options &options, QObject *parent)
    : QObject(parent)
    , m_options(options)
{
    qRegisterMetaType<SignatureUpdate::Outcome>();
}

Transfer::Options SignatureUpdate::transferOptions(qint64 limit) const
{
    Transfer::Options options;
    options.idleTimeoutMs = m_options.idleTimeoutMs;
    options.extraCaCertificates = Transfer::extraAuthorities(m_options.caCertificates, m_options.appLocation);
    options.maxBytes = limit;
    return options;
}

// limit: the size the answer was allowed, which for the list is the size the server announced.
QString SignatureUpdate::failureReason(const Transfer::Result &result, const QUrl &address, qint64 limit) const
{
    switch (result.failure) {
    case Transfer::Failure::NotHttps:
        return tr("not an HTTPS address");
    case Transfer::Failure::Redirect:
        return tr("redirected away from HTTPS");
    case Transfer::Failure::Untrusted:
        return tr("certificate of %1 not trusted").arg(address.host());
    case Transfer::Failure::NoConnection:
        return tr("no connection to %1").arg(address.host());
    case Transfer::Failure::Handshake:
        return tr("no secure connection to %1 (the TLS handshake failed)").arg(address.host());
    case Transfer::Failure::HttpStatus:
        return tr("HTTP status %1").arg(result.httpStatus);
    case Transfer::Failure::SizeMismatch:
        if (result.bytes > limit || result.announced > limit)
            return tr("size mismatch, %1 bytes announced, more received").arg(limit);
        return tr("size mismatch, %1 bytes announced, %2 received")
            .arg(result.announced >= 0 ? result.announced : limit)
            .arg(result.bytes);
    case Transfer::Failure::Stalled:
        return tr("stalled for %1 s").arg(m_options.idleTimeoutMs / 1000.0);
    case Transfer::Failure::Storage:
        return tr("the file could not be stored");
    case Transfer::Failure::None:
    case Transfer::Failure::Other:
        break;
    }
    return tr("transfer failed");
}

bool SignatureUpdate::download(const QString &address, const QString &folder, qint64 limit, QString *error)
{
    const QString name = UpdateFormat::fileNameOf(address);
    if (name.isEmpty()) {
        if (error)
            error->clear();
        return false;
    }
    return fetchInto(QUrl(address, QUrl::TolerantMode), QDir(folder).filePath(name), limit, error);
}

bool SignatureUpdate::fetchInto(const QUrl &address, const QString &targetPath, qint64 limit, QString *error)
{
    emit downloadStarted();
    Transfer transfer(transferOptions(limit));
    // Without a length in the answer, the size the update server announced is the measure.
    connect(&transfer, &Transfer::progress, this, [this, limit](qint64 received, qint64 total) {
        emit progress(received, total < 0 && limit > 0 ? limit : total);
    });
    const Transfer::Result result = transfer.download(address, targetPath);
    if (!result.ok) {
        const QString why = failureReason(result, address, limit);
        qCWarning(lcUpdate) << "download of" << address.toDisplayString() << "failed:" << why << '(' << result.error
                            << ')';
        if (error)
            *error = why;
        return false;
    }
    emit downloadFinished();
    return true;
}

SignatureUpdate::Outcome SignatureUpdate::end(Outcome outcome)
{
    emit finished(outcome);
    return outcome;
}

SignatureUpdate::Outcome SignatureUpdate::run()
{
    Outcome outcome;
    const QString localText = VersionFile::read(m_options.appLocation);

    Transfer versionRequest(transferOptions(kMaxVersionReplyBytes));
    const QUrl versionUrl
        = QUrl(m_options.serverAddress, QUrl::TolerantMode).resolved(QUrl(QStringLiteral("version.php")));
    const Transfer::Result answer = versionRequest.fetch(versionUrl);
    if (!answer.ok) {
        outcome.ending = Ending::NoConnection;
        outcome.reason = failureReason(answer, versionUrl, kMaxVersionReplyBytes);
        outcome.error = answer.error;
        qCWarning(lcUpdate) << "version request failed:" << outcome.reason << '(' << answer.error << ')';
        return end(outcome);
    }

    const UpdateFormat::VersionReply reply = UpdateFormat::parseVersionReply(answer.body);
    if (UpdateFormat::number(reply.number) <= UpdateFormat::number(localText)) {
        outcome.ending = Ending::UpToDate;
        return end(outcome);
    }

    // The name is tested first, so no other file of the application folder is ever written.
    // The download stops as soon as it brings more than the server announced: it would fail
    // the size test below anyway, after filling the disk with whatever the server sends.
    // A list larger than any real one is refused from its announced size, unfetched.
    const qint64 announced = UpdateFormat::number(reply.size);
    const qint64 limit = qMax<qint64>(0, announced);
    const QString listPath = QDir(m_options.appLocation).filePath(UpdateFormat::listFileName());
    outcome.ending = Ending::DownloadFailed;
    if (UpdateFormat::fileNameOf(reply.address) != UpdateFormat::listFileName())
        outcome.reason = tr("the list address does not name %1").arg(UpdateFormat::listFileName());
    else if (limit > SignatureInstaller::kMaxListBytes)
        outcome.reason = tr("a list of %1 bytes is over the limit of %2 MiB")
                             .arg(limit)
                             .arg(SignatureInstaller::kMaxListBytes >> 20);
    if (!outcome.reason.isEmpty()) {
        qCWarning(lcUpdate) << "list not fetched:" << outcome.reason;
        return end(outcome);
    }
    if (!fetchInto(QUrl(reply.address, QUrl::TolerantMode), listPath, limit, &outcome.reason))
        return end(outcome);

    emit installStarted();
    // A list of another size is not the one announced: stop here, leaving it for inspection.
    const qint64 stored = QFileInfo(listPath).size();
    if (stored != announced) {
        qCWarning(lcUpdate) << "list not installed: announced" << reply.size << "bytes, stored" << stored;
        outcome.ending = Ending::SizeMismatch;
        outcome.announced = announced;
        outcome.stored = stored;
        return end(outcome);
    }
    // A list the publisher did not sign, or not this one, is not installed nor kept.
    if (!UpdateSignature::verifyList(reply, listPath, m_options.publicKey, &outcome.reason)) {
        QFile::remove(listPath);
        qCWarning(lcUpdate) << "list not installed:" << outcome.reason;
        outcome.ending = Ending::Unauthentic;
        return end(outcome);
    }

    // No copy of the connection may outlive the call: closing it is refused while one is held.
    const SignatureInstaller::Result installed = SignatureInstaller::installUpdate(
        listPath, m_options.openDatabase ? m_options.openDatabase() : QSqlDatabase(), m_options.appLocation, localText,
        reply.number);
    if (m_options.closeDatabase)
        m_options.closeDatabase();
    QFile::remove(listPath);

    if (!installed.ok) {
        qCWarning(lcUpdate) << "signature update not installed:" << installed.error;
        outcome.ending = Ending::InstallFailed;
        outcome.reason.clear();
        outcome.error = installed.error;
        return end(outcome);
    }
    outcome.ending = Ending::Installed;
    outcome.reason.clear();
    outcome.number = reply.number;
    outcome.digests = installed.digests;
    return end(outcome);
}
