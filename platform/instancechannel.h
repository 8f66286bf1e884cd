#pragma once

#include <QString>

#include <memory>

class QLocalServer;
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

} // namespace Platform
