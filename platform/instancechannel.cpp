#include "instancechannel.h"

#include "userfolders.h"

#include <QLocalServer>
#include <QLockFile>

namespace Platform {

QString instanceServerName(const QString &name)
{
    const QString folder = runtimeFolder();
    if (folder.isEmpty())
        return QString();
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
    m_lock.reset();
}

bool listenForInstances(QLocalServer &server, const QString &name)
{
    const QString fullName = instanceServerName(name);
    if (fullName.isEmpty())
        return false;
    server.setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(fullName);
    return server.listen(fullName);
}

} // namespace Platform
