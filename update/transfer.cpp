/*
 * Fetches one HTTPS address into memory or into a file, and reports how it ended with an error
 * text and a failure kind. Both entry points pass a sink to run(), which drives a single GET in a
 * local event loop until the reply finishes or is aborted. Handlers on the reply write the body to
 * the sink, enforce the byte limit, vet redirects and restart an idle timer. The first handler to
 * fail decides the error; only without one are the HTTP status and then Qt's own network error
 * considered.
 */
#include "transfer.h"

#include "platform/atomicfile.h"

#include <QBuffer>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>

namespace {

// Bounds what the reply holds unread, not the length of the body, which maxBytes limits.
constexpr qint64 kReadBufferBytes = 1 << 20;

bool isHttps(const QUrl &url)
{
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

} // namespace

Transfer::Transfer(const Options &options, QObject *parent)
    : QObject(parent)
    , m_options(options)
{ }

// A relative bundle path counts from appLocation. With neither source configured the list stays
// empty, and run() then leaves the TLS configuration at its default.
QList<QSslCertificate> Transfer::extraAuthorities(const QString &configuredBundle, const QString &appLocation)
{
    QList<QSslCertificate> certificates;
    if (!configuredBundle.isEmpty()) {
        const QString path
            = QDir::isAbsolutePath(configuredBundle) ? configuredBundle : QDir(appLocation).filePath(configuredBundle);
        // FixedString takes the path literally, so brackets or asterisks in a folder name are not
        // read as a pattern. A bundle that does not exist adds no certificates.
        certificates += QSslCertificate::fromPath(path, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    }
    // Qt reads the system's certificate folders itself but not OpenSSL's override variable.
    const QString envFile = qEnvironmentVariable("SSL_CERT_FILE");
    if (!envFile.isEmpty())
        certificates += QSslCertificate::fromPath(envFile, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    return certificates;
}

// The body is filled only on success; after a failure, bytes still tells how much arrived.
Transfer::Result Transfer::fetch(const QUrl &url)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    Result result = run(url, &buffer);
    if (result.ok)
        result.body = buffer.data();
    return result;
}

Transfer::Result Transfer::download(const QUrl &url, const QString &targetPath)
{
    const QString name = QFileInfo(targetPath).fileName();
    // A path ending in a slash gives an empty name, and the two dot names stand for folders.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
        Result result;
        result.error = QStringLiteral("the address names no file");
        result.failure = Failure::Storage;
        return result;
    }
    // Opened before the request, so a target that cannot be created fails without any network
    // traffic.
    Platform::AtomicFile file(targetPath);
    if (!file.open(QIODevice::WriteOnly)) {
        Result result;
        result.error = QStringLiteral("cannot create the target file: ") + file.errorString();
        result.failure = Failure::Storage;
        return result;
    }
    Result result = run(url, &file);
    if (!result.ok) {
        file.cancelWriting();
        return result;
    }
    // The bytes can all have arrived and the file still not be stored, so the success reported by
    // run() is taken back here.
    if (!file.commit()) {
        file.cancelWriting();
        result.ok = false;
        result.error = QStringLiteral("cannot store the target file: ") + file.errorString();
        result.failure = Failure::Storage;
    }
    return result;
}

// The sink must be open for writing. On failure it may hold part of a body, which the callers
// discard.
Transfer::Result Transfer::run(const QUrl &url, QIODevice *sink)
{
    Result result;
    if (!isHttps(url)) {
        result.error = QStringLiteral("not an HTTPS address");
        result.failure = Failure::NotHttps;
        return result;
    }

    QNetworkRequest request(url);
    // Every hop is checked below; the built-in policies would let an http:// start through.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    if (!m_options.extraCaCertificates.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // Setting a list ends Qt's on-demand loading of the system roots, so name them too.
        tls.setCaCertificates(QSslConfiguration::systemCaCertificates() + m_options.extraCaCertificates);
        request.setSslConfiguration(tls);
    }

    // The manager owns the reply; both go when this call returns.
    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(request);
    // Without a limit the network thread keeps reading while this thread is busy elsewhere
    // (a nested scan, say), and the whole body piles up in memory.
    reply->setReadBufferSize(kReadBufferBytes);

    QEventLoop loop;
    QTimer idle;
    // Each sign of life restarts the timer, so the interval measures silence and not the length of
    // the whole transfer.
    idle.setSingleShot(true);
    idle.setInterval(m_options.idleTimeoutMs);
    QString failure;
    Failure kind = Failure::None;
    bool untrusted = false;

    // Keeps the first reason only: abort() ends the reply with a cancellation error of its own and
    // lets finished quit the loop.
    const auto fail = [&](Failure why, const QString &text) {
        if (failure.isEmpty()) {
            failure = text;
            kind = why;
        }
        reply->abort();
    };
    const auto alive = [&idle] { idle.start(); };

    connect(&idle, &QTimer::timeout, reply,
            [&] { fail(Failure::Stalled, QStringLiteral("no progress within the time limit")); });
    // Qt reports a failed verification only as a failed handshake; this tells the two apart.
    connect(reply, &QNetworkReply::sslErrors, reply, [&] { untrusted = true; });
    connect(reply, &QNetworkReply::redirected, reply, [&](const QUrl &target) {
        alive();
        if (isHttps(reply->url().resolved(target)))
            emit reply->redirectAllowed();
        else
            fail(Failure::Redirect, QStringLiteral("redirect leaves HTTPS"));
    });
    // A negative limit means none. With a limit of 100, 100 bytes pass and 101 fail.
    const auto tooLong = [&](qint64 bytes) { return m_options.maxBytes >= 0 && bytes > m_options.maxBytes; };
    connect(reply, &QNetworkReply::metaDataChanged, reply, [&] {
        alive();
        bool known = false;
        const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        result.announced = known ? announced : -1;
        if (known && tooLong(announced))
            fail(Failure::SizeMismatch, QStringLiteral("the answer is longer than allowed"));
    });
    connect(reply, &QNetworkReply::encrypted, reply, alive);
    connect(reply, &QNetworkReply::readyRead, reply, [&] {
        alive();
        const QByteArray chunk = reply->readAll();
        // Counted before the test, so bytes shows the excess: with a limit of 100, 90 bytes
        // followed by a chunk of 20 give 110, and that chunk is not written.
        result.bytes += chunk.size();
        if (tooLong(result.bytes)) {
            fail(Failure::SizeMismatch, QStringLiteral("the answer is longer than allowed"));
        } else if (sink->write(chunk) != chunk.size()) {
            fail(Failure::Storage, QStringLiteral("cannot write the received data"));
        } else if (!chunk.isEmpty()) {
            // Qt's own progress signal is held back for a while after every report, so a
            // burst followed by silence would never show.
            emit progress(result.bytes, result.announced);
        }
    });
    connect(reply, &QNetworkReply::downloadProgress, this, alive);
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);

    // The finished signal of a completed reply may already have passed, and the loop would then
    // wait for a quit that never comes.
    if (!reply->isFinished()) {
        idle.start();
        loop.exec();
    }
    idle.stop();

    // Whatever is still buffered belongs to the body too.
    if (failure.isEmpty() && reply->bytesAvailable() > 0) {
        const QByteArray rest = reply->readAll();
        result.bytes += rest.size();
        if (tooLong(result.bytes)) {
            // Set directly rather than through fail(), as the reply has ended and there is nothing
            // left to abort.
            failure = QStringLiteral("the answer is longer than allowed");
            kind = Failure::SizeMismatch;
        } else if (sink->write(rest) != rest.size()) {
            failure = QStringLiteral("cannot write the received data");
            kind = Failure::Storage;
        } else {
            emit progress(result.bytes, result.announced);
        }
    }

    // Stays 0 when no HTTP answer arrived, for example after a refused connection.
    result.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool answered = result.httpStatus != 0;
    // The order matters: an abort leaves a cancellation error on the reply, and Qt also reports a
    // status such as 404 as an error, so both are settled before reply->error() is asked.
    if (!failure.isEmpty()) {
        result.error = failure;
        result.failure = kind;
    } else if (answered && (result.httpStatus < 200 || result.httpStatus > 299)) {
        result.error = QStringLiteral("unexpected HTTP status ") + QString::number(result.httpStatus);
        result.failure = Failure::HttpStatus;
    } else if (reply->error() != QNetworkReply::NoError) {
        result.error = reply->errorString();
        // A rejected certificate also ends as a failed handshake, so the flag takes precedence.
        // After an answer, 400 bytes of an announced 1000 count as a size mismatch, not as a lost
        // connection.
        if (untrusted || reply->error() == QNetworkReply::SslHandshakeFailedError)
            result.failure = untrusted ? Failure::Untrusted : Failure::Handshake;
        else if (answered && result.announced >= 0 && result.bytes < result.announced)
            result.failure = Failure::SizeMismatch; // cut off before the announced end
        else if (reply->error() <= QNetworkReply::UnknownNetworkError
                 || reply->error() == QNetworkReply::ProxyConnectionRefusedError
                 || reply->error() == QNetworkReply::ProxyNotFoundError
                 || reply->error() == QNetworkReply::ProxyTimeoutError)
            result.failure = Failure::NoConnection;
        else
            result.failure = Failure::Other;
    } else {
        result.ok = true;
    }
    // Nothing may reach the lambdas above once this frame is gone.
    reply->disconnect();
    return result;
}
