#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

class QLocalServer;
class QLocalSocket;
class QLockFile;

namespace Platform {

// Full name of the local server through which later launches wake the running instance.
// It lives in the user's private runtime folder, so only the same user can reach it; empty
// when there is no such folder (then nobody can be reached and nobody listens).
QString instanceServerName(const QString &name);

// Held by a launch from its attempt to reach a running instance until it has either handed
// off or started listening itself. Two launches at the same moment would otherwise both
// find nobody, and the later one would take the name from the earlier. A holder that died
// leaves a lock that the next launch recognises as stale.
class InstanceLock
{
public:
    explicit InstanceLock(const QString &name, int timeoutMs = 10000);
    ~InstanceLock();
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    bool isLocked() const;
    void release();

private:
    std::unique_ptr<QLockFile> m_lock;
};

// Starts listening under the name, reachable only by the same user. A socket file left by
// an instance that died is removed first: the caller holds the InstanceLock and has found
// that nobody answers.
bool listenForInstances(QLocalServer &server, const QString &name);

// A launch hands the running instance one message on its connection and waits for the
// instance to say that it has taken it. The message is framed by its length, so a launch
// that ends at any moment leaves nothing the instance could take for a whole message.
constexpr int kMaxMessageBytes = 256 * 1024; // more than a command-line argument can hold

// True when a running instance answered under the name (the socket is then connected).
bool connectToInstance(QLocalSocket &socket, const QString &name, int timeoutMs = 1000);

enum class Delivery {
    Taken, // the instance has the request and will carry it out
    Refused, // it answered that it will not
    NoAnswer, // it did not answer in time, or went away
};
Delivery deliver(QLocalSocket &socket, const QByteArray &message, int timeoutMs);

// The running instance's side of one connection: reads its message, asks `take` whether it
// is taken (take runs once, on the connection's thread, and must not wait for long), tells
// the launch, and closes and deletes the connection. A connection that sends no whole
// message within timeoutMs, or a larger one than kMaxMessageBytes, is closed unanswered and
// take is not called.
void receiveMessage(QLocalSocket *connection, const std::function<bool(const QByteArray &)> &take,
                    int timeoutMs = 10000);

} // namespace Platform
