#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>
#include <QMetaType>
#include <QTcpServer>

class QSslSocket;
class TestPki;

// A small HTTP/1.1 server over TLS on 127.0.0.1 for the tests. It answers GET requests from a table
// of routes, one request per connection, and can misbehave on purpose: stall, redirect,
// announce a length it does not keep. It runs on the test's own thread, served by whatever
// event loop the code under test runs.
class HttpsServer : public QTcpServer
{
    Q_OBJECT

public:
    struct Response
    {
        int status = 200;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
        bool sendLength = true; // Content-Length header (else the end is the close)
        qint64 generatedSize = -1; // >= 0: that many bytes of pattern() instead of body, sent in pieces
        qint64 stallAfter = -1; // >= 0: send only that many body bytes, then keep silent
        qint64 closeAfter = -1; // >= 0: send only that many body bytes, then hang up
        bool stallBeforeHeaders = false;
        int pauseMs = 0; // > 0: a pause after every piece of the body, for a slow line
    };

    enum class Mode { Tls, Plain }; // Plain: an http:// server, to show nobody goes there

    explicit HttpsServer(const TestPki &pki, Mode mode = Mode::Tls, QObject *parent = nullptr);
    bool start();
    quint16 port() const { return serverPort(); }
    // "https://127.0.0.1:PORT/" ("http://" in plain mode)
    QString baseUrl() const;
    QString url(const QString &path) const;

    void route(const QString &path, const Response &response);
    void serve(const QString &path, const QByteArray &body, int status = 200);
    void redirect(const QString &path, const QString &location, int status = 302);

    // Paths of the requests received, in order.
    QStringList requests() const { return m_requests; }

    // The generated body: a deterministic byte pattern.
    static QByteArray pattern(qint64 offset, qint64 size);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void handle(QSslSocket *socket);
    void sendMore(QSslSocket *socket);

    Mode m_mode;
    QSslCertificate m_certificate;
    QSslKey m_key;
    QHash<QString, Response> m_routes;
    QStringList m_requests;
};

Q_DECLARE_METATYPE(HttpsServer::Response)

// An address on 127.0.0.1 where nothing listens.
QString refusedBaseUrl();

// The version reply of a signing update server, "NUMBER@SIZE@ADDRESS@LISTSHA256@SIGNATURE",
// for the list it means to send, signed with the publisher's PEM private key.
QByteArray signedVersionReply(const QByteArray &number, const QByteArray &size, const QString &address,
                              const QByteArray &list, const QByteArray &privateKey);
