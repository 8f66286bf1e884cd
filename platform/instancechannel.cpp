/*
 * Carries one message from a launch to the running instance over a local socket and brings back a
 * one-byte answer. A launch takes the InstanceLock, tries connectToInstance, and then either calls
 * deliver or starts listening itself. deliver blocks its caller until the answer or the deadline,
 * while receiveMessage returns at once and goes on through the connection's signals. The socket
 * and the lock file lie side by side in the runtime folder; without that folder there is neither.
 */
#include "instancechannel.h"

#include "userfolders.h"

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QTimer>
#include <QtEndian>

namespace Platform {

QString instanceServerName(const QString &name)
{
    const QString folder = runtimeFolder();
    if (folder.isEmpty())
        return QString();
    // QLocalServer uses a name starting with "/" as the socket's path; a bare name would end up in
    // the shared temporary folder.
    return folder + QLatin1Char('/') + name;
}

InstanceLock::InstanceLock(const QString &name, int timeoutMs)
{
    const QString server = instanceServerName(name);
    if (server.isEmpty())
        return;
    // Nobody holds it for more than the moment between connecting and listening. A launch
    // that waited in vain goes on without it, as if there were no lock at all; a lock that
    // outlived its process or is older than QLockFile's stale time is taken over.
    m_lock = std::make_unique<QLockFile>(server + QStringLiteral(".lock"));
    if (!m_lock->tryLock(timeoutMs))
        m_lock.reset();
}

InstanceLock::~InstanceLock() = default;

bool InstanceLock::isLocked() const
{
    return m_lock && m_lock->isLocked();
}

void InstanceLock::release()
{
    // Destroying the QLockFile unlocks it. A second call finds nothing to release.
    m_lock.reset();
}

namespace {

// Must stay the size of the quint32 that is written and read as the length.
constexpr int kLengthBytes = 4;
constexpr char kTaken = '+';
constexpr char kRefused = '-';

} // namespace

bool connectToInstance(QLocalSocket &socket, const QString &name, int timeoutMs)
{
    const QString server = instanceServerName(name);
    if (server.isEmpty())
        return false;
    socket.connectToServer(server, QIODevice::ReadWrite);
    return socket.waitForConnected(timeoutMs);
}

Delivery deliver(QLocalSocket &socket, const QByteArray &message, int timeoutMs)
{
    if (message.size() > kMaxMessageBytes)
        return Delivery::Refused;
    QByteArray frame(kLengthBytes, '\0');
    // A message of 5 bytes goes out as 00 00 00 05 and then the 5 bytes, 9 in all.
    qToBigEndian(quint32(message.size()), frame.data());
    frame.append(message);
    socket.write(frame);
    // One deadline for both loops: of 1000 ms, 300 spent on writing leave 700 for the answer.
    const QDeadlineTimer deadline(timeoutMs);
    while (socket.bytesToWrite() > 0 && !deadline.hasExpired()) {
        if (!socket.waitForBytesWritten(int(qMax<qint64>(deadline.remainingTime(), 1))))
            break;
    }
    while (socket.bytesAvailable() < 1 && !deadline.hasExpired()) {
        if (!socket.waitForReadyRead(int(qMax<qint64>(deadline.remainingTime(), 1))))
            break;
    }
    char answer = 0;
    if (!socket.getChar(&answer))
        return Delivery::NoAnswer;
    return answer == kTaken ? Delivery::Taken : Delivery::Refused;
}

// The connection must be on the heap, as it is deleted here with deleteLater. The timer is its
// child and the handlers are bound to it, so they end with it.
void receiveMessage(QLocalSocket *connection, const std::function<bool(const QByteArray &)> &take, int timeoutMs)
{
    auto *timer = new QTimer(connection);
    timer->setSingleShot(true);
    const auto drop = [connection] {
        QObject::disconnect(connection, &QLocalSocket::readyRead, nullptr, nullptr);
        connection->abort();
        connection->deleteLater();
    };
    QObject::connect(timer, &QTimer::timeout, connection, drop);
    QObject::connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
    const auto read = [connection, take, drop] {
        if (connection->bytesAvailable() < kLengthBytes)
            return;
        QByteArray length(kLengthBytes, '\0');
        // Only peeked at, because this may run several times while the bytes trickle in: the
        // length has to be there again next time.
        connection->peek(length.data(), kLengthBytes);
        const quint32 size = qFromBigEndian<quint32>(length.constData());
        // Checked before waiting for the rest, so that an oversized length is not waited for.
        if (size > quint32(kMaxMessageBytes)) {
            drop();
            return;
        }
        if (connection->bytesAvailable() < kLengthBytes + qint64(size))
            return;
        connection->skip(kLengthBytes);
        const QByteArray message = connection->read(size);
        // Disconnected before take runs, so that further bytes cannot start a second reading.
        QObject::disconnect(connection, &QLocalSocket::readyRead, nullptr, nullptr);
        const char answer = take(message) ? kTaken : kRefused;
        connection->write(&answer, 1);
        // Leaves once the answer is written; the launch may be gone already.
        connection->disconnectFromServer();
        // A socket that is already closed may send no further disconnected signal, so its deletion
        // is asked for here too; asking twice does no harm.
        if (connection->state() == QLocalSocket::UnconnectedState)
            connection->deleteLater();
    };
    QObject::connect(connection, &QLocalSocket::readyRead, connection, read);
    timer->start(timeoutMs);
    // What came with the connection before it was handed here.
    read();
}

bool listenForInstances(QLocalServer &server, const QString &name)
{
    const QString fullName = instanceServerName(name);
    if (fullName.isEmpty())
        return false;
    server.setSocketOptions(QLocalServer::UserAccessOption);
    // A leftover socket file would make listen fail. This does not check for a live instance,
    // whose name it would take away.
    QLocalServer::removeServer(fullName);
    return server.listen(fullName);
}

} // namespace Platform
