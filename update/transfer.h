#pragma once

#include "platform/status.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

class QIODevice;

// One HTTPS GET at a time, waited for in a local event loop so the window stays alive.
//
// Only HTTPS is spoken: plain addresses are refused and redirects are followed only while
// they stay on HTTPS, because what comes back is installed into the signature database.
// Certificates are verified by the usual rules, optionally trusting extra authorities
// besides the system's; verification is never switched off. A transfer that sees no
// progress for the idle timeout is aborted and fails like any network error.
class Transfer : public QObject
{
    Q_OBJECT

public:
    static constexpr int kDefaultIdleTimeoutMs = 60000;

    struct Options
    {
        int idleTimeoutMs = kDefaultIdleTimeoutMs;
        QList<QSslCertificate> extraCaCertificates;
        // A body longer than this fails the transfer as soon as it is announced or exceeded
        // (-1: no limit), so a server cannot fill the memory or the disk.
        qint64 maxBytes = -1;
    };

    // Why a transfer failed, for a person to read.
    enum class Failure {
        None,
        NotHttps, // the address is not HTTPS
        Redirect, // a redirect leaves HTTPS
        Untrusted, // the server's certificate did not verify
        NoConnection, // not reached, or the connection was lost before an answer
        Handshake, // reached, but no TLS session could be agreed (not an HTTPS server)
        HttpStatus, // an answer other than 2xx: httpStatus
        SizeMismatch, // more than maxBytes, or less than the announced length: bytes, announced
        Stalled, // no progress within the idle timeout
        Storage, // the received data could not be stored
        Other,
    };

    // error is for the developer; never shown as is.
    struct Result : Platform::Status
    {
        Failure failure = Failure::None;
        int httpStatus = 0; // 0 when no answer was received
        qint64 bytes = 0; // body bytes received
        qint64 announced = -1; // the answer's Content-Length, -1 when none
        QByteArray body; // fetch() only
    };

    explicit Transfer(const Options &options, QObject *parent = nullptr);

    // Reads a short answer into memory.
    Result fetch(const QUrl &url);
    // Streams the body into targetPath as it arrives. The file is replaced only when the
    // whole transfer succeeded and was stored; otherwise an earlier file stays as it was.
    Result download(const QUrl &url, const QString &targetPath);

    // Authorities to trust besides the system's: the installation's PEM bundle (a path,
    // relative ones taken from the application folder) and the file named by SSL_CERT_FILE.
    static QList<QSslCertificate> extraAuthorities(const QString &configuredBundle, const QString &appLocation);

signals:
    // Emitted as body bytes arrive; total is the announced length, -1 while it is unknown.
    void progress(qint64 received, qint64 total);

private:
    Result run(const QUrl &url, QIODevice *sink);

    Options m_options;
};
