/*
 * Serves prepared HTTP answers on the loopback address and builds signed version replies for
 * update tests. Once start() listens, incomingConnection() wraps a connection in a socket,
 * handle() gathers the request and looks up its path, and sendMore() feeds the body in pieces as
 * earlier bytes leave. Progress is kept in properties of the socket and in a Sending that is freed
 * with it; the routes and the request log belong to the server. Everything is driven by signals,
 * so nothing moves unless an event loop or a waiting socket call runs on the server's thread.
 */
#include "httpsserver.h"

#include "testpki.h"
#include "update/updateformat.h"
#include "update/updatesignature.h"

#include <QCryptographicHash>

#include <QSslSocket>
#include <QTimer>
#include <QUrl>

namespace {

const char *reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// The unit of sending and of the pauses. sendMore() adds a piece only while less than four, 256
// KiB, are waiting, so the body data queued stays below five pieces.
constexpr qint64 kPiece = 64 * 1024;

// State of one answer being sent.
struct Sending
{
    // A copy, so changing the route later does not affect an answer already under way.
    HttpsServer::Response response;
    // Counts body bytes handed to the socket, not bytes the client has received; the header is not
    // included.
    qint64 sent = 0;
    qint64 total = 0;
    // Set while the pause timer runs. Without it, the signal for written bytes would call
    // sendMore() and cut the pause short.
    bool pausing = false;
};

} // namespace

HttpsServer::HttpsServer(const TestPki &pki, Mode mode, QObject *parent)
    : QTcpServer(parent)
    , m_mode(mode)
    , m_certificate(pki.serverCertificate(), QSsl::Pem)
    , m_key(pki.serverKey(), QSsl::Ec, QSsl::Pem)
{ }

bool HttpsServer::start()
{
    // The key is read as an EC key in PEM form; anything else leaves it null and ends here. Plain
    // mode needs neither certificate nor key.
    if (m_mode == Mode::Tls && (m_certificate.isNull() || m_key.isNull()))
        return false;
    // Port 0 lets the system choose a free port, so servers can run side by side. The addresses
    // from baseUrl() and url() are usable only after this.
    return listen(QHostAddress::LocalHost, 0);
}

QString HttpsServer::baseUrl() const
{
    const QString scheme = m_mode == Mode::Tls ? QStringLiteral("https") : QStringLiteral("http");
    return scheme + QStringLiteral("://127.0.0.1:") + QString::number(port()) + QLatin1Char('/');
}

QString HttpsServer::url(const QString &path) const
{
    // baseUrl() already ends in a slash, so one leading slash is dropped: "/a" and "a" give the
    // same address.
    return baseUrl() + (path.startsWith(QLatin1Char('/')) ? path.mid(1) : path);
}

void HttpsServer::route(const QString &path, const Response &response)
{
    // The key must look as handle() computes it: leading slash, percent-encoded, no query, so
    // "/a%20b" and not "/a b". A second call for the same path replaces the first.
    m_routes.insert(path, response);
}

void HttpsServer::serve(const QString &path, const QByteArray &body, int status)
{
    Response response;
    response.status = status;
    response.body = body;
    route(path, response);
}

void HttpsServer::redirect(const QString &path, const QString &location, int status)
{
    Response response;
    response.status = status;
    response.body = "moved";
    response.headers << qMakePair(QByteArray("Location"), location.toUtf8());
    route(path, response);
}

// The byte at position n is table[n % 65521], so pieces fetched separately join up to the same
// bytes as one big call. For offset 65520 and size 3, the first run takes the table's last byte
// and the second its first two.
QByteArray HttpsServer::pattern(qint64 offset, qint64 size)
{
    // A period that is no power of two, so shifted or repeated blocks do not compare equal.
    static const QByteArray table = [] {
        QByteArray bytes(65521, Qt::Uninitialized);
        // The shifts and XORs would turn a zero state into zero forever, so the start must not be
        // 0. Being fixed, it gives the same table in every run.
        quint32 state = 2463534242u;
        for (char &c : bytes) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            c = char(state);
        }
        return bytes;
    }();
    QByteArray bytes;
    bytes.reserve(int(size));
    qint64 position = offset % table.size();
    while (bytes.size() < size) {
        const qint64 run = qMin<qint64>(table.size() - position, size - bytes.size());
        bytes.append(table.constData() + position, int(run));
        position = 0;
    }
    return bytes;
}

void HttpsServer::incomingConnection(qintptr descriptor)
{
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    // The signal comes from the socket itself, so it is deleted later, from the event loop, and
    // not inside its own call.
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QSslSocket::readyRead, this, [this, socket] { handle(socket); });
    // Without encryption a QSslSocket behaves as an ordinary TCP socket, so both modes share
    // handle() and sendMore().
    if (m_mode == Mode::Plain)
        return;
    socket->setLocalCertificate(m_certificate);
    socket->setPrivateKey(m_key);
    socket->setPeerVerifyMode(QSslSocket::VerifyNone); // clients bring no certificate
    socket->startServerEncryption();
}

void HttpsServer::handle(QSslSocket *socket)
{
    if (socket->property("answered").toBool())
        return;
    // A request may arrive in several parts. They are collected in the property until the blank
    // line that ends the header.
    QByteArray request = socket->property("request").toByteArray() + socket->readAll();
    socket->setProperty("request", request);
    const int end = request.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    socket->setProperty("answered", true);

    const QList<QByteArray> words = request.left(request.indexOf("\r\n")).split(' ');
    const QString target = words.size() >= 2 ? QString::fromLatin1(words.at(1)) : QString();
    // The query is cut off, so "/list?x=1" is logged and looked up as "/list". A malformed first
    // line gives an empty path.
    const QString path = QUrl(target).path(QUrl::FullyEncoded);
    m_requests << path;

    Response response;
    if (m_routes.contains(path)) {
        response = m_routes.value(path);
    } else {
        response.status = 404;
        response.body = "not found";
    }
    if (response.stallBeforeHeaders)
        return; // the connection stays open and silent

    auto *sending = new Sending;
    sending->response = response;
    // The full size is announced even when the body is cut short. With 1000 bytes and closeAfter
    // 300, the header promises 1000 and the client gets 300 before the close.
    sending->total = response.generatedSize >= 0 ? response.generatedSize : response.body.size();

    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
    if (response.sendLength)
        head += "Content-Length: " + QByteArray::number(sending->total) + "\r\n";
    head += "Content-Type: text/plain\r\nConnection: close\r\n";
    for (const auto &header : qAsConst(response.headers))
        head += header.first + ": " + header.second + "\r\n";
    head += "\r\n";
    socket->write(head);

    // Under TLS the backlog ends up on the encrypted side, so sending continues when encrypted
    // bytes reach the network.
    if (m_mode == Mode::Tls)
        connect(socket, &QSslSocket::encryptedBytesWritten, this, [this, socket] { sendMore(socket); });
    else
        connect(socket, &QSslSocket::bytesWritten, this, [this, socket] { sendMore(socket); });
    // The pause timer uses the socket as its context, so it cannot fire after the socket and this
    // state are gone.
    connect(socket, &QObject::destroyed, [sending] { delete sending; });
    socket->setProperty("sending", QVariant::fromValue(static_cast<void *>(sending)));
    sendMore(socket);
}

void HttpsServer::sendMore(QSslSocket *socket)
{
    auto *sending = static_cast<Sending *>(socket->property("sending").value<void *>());
    if (!sending || sending->pausing)
        return;
    const Response &response = sending->response;
    // The smallest limit wins: a total of 1000 with stallAfter 300 and closeAfter 500 sends 300
    // bytes.
    qint64 limit = sending->total;
    if (response.stallAfter >= 0)
        limit = qMin(limit, response.stallAfter);
    if (response.closeAfter >= 0)
        limit = qMin(limit, response.closeAfter);
    // Keep only a little in flight so a big body never sits in memory at once.
    while (sending->sent < limit && socket->encryptedBytesToWrite() + socket->bytesToWrite() < 4 * kPiece) {
        const qint64 piece = qMin(kPiece, limit - sending->sent);
        const QByteArray data = response.generatedSize >= 0 ? pattern(sending->sent, piece)
                                                            : response.body.mid(int(sending->sent), int(piece));
        socket->write(data);
        sending->sent += piece;
        if (response.pauseMs > 0 && sending->sent < limit) {
            sending->pausing = true;
            QTimer::singleShot(response.pauseMs, socket, [this, socket, sending] {
                sending->pausing = false;
                sendMore(socket);
            });
            return;
        }
    }
    // Any stallAfter of 0 or more keeps the connection open, even when it exceeds the body's size.
    const bool done = sending->sent >= limit && response.stallAfter < 0;
    // Bytes still leaving after the close request call this method again; the flag keeps the
    // request to one.
    if (done && !socket->property("closing").toBool()) {
        socket->setProperty("closing", true);
        socket->disconnectFromHost(); // waits for what is still to be written
    }
}

QString refusedBaseUrl()
{
    QTcpServer probe;
    // Listening briefly yields a port that was free; once closed, connections to it are refused as
    // long as nobody else takes it.
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("https://127.0.0.1:") + QString::number(port) + QLatin1Char('/');
}

QByteArray signedVersionReply(const QByteArray &number, const QByteArray &size, const QString &address,
                              const QByteArray &list, const QByteArray &privateKey)
{
    const QByteArray digest = QCryptographicHash::hash(list, QCryptographicHash::Sha256).toHex();
    QByteArray signature;
    QString error;
    // The address is not passed to signedPart(), so changing it leaves the signed data the same.
    // The list enters through its hex SHA-256, and a failure to sign aborts the test program.
    if (!UpdateSignature::sign(privateKey, UpdateFormat::signedPart(number, size, digest), &signature, &error))
        qFatal("cannot sign the version reply: %s", qPrintable(error));
    return number + '@' + size + '@' + address.toUtf8() + '@' + digest + '@' + signature;
}
