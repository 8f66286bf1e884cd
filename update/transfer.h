#pragma once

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

    struct Result
    {
        bool ok = false;
        QString error;        // for the developer; never shown as is
        int httpStatus = 0;   // 0 when no answer was received
        qint64 bytes = 0;     // body bytes received
        QByteArray body;      // fetch() only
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
