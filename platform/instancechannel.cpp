#include "instancechannel.h"

#include "locations.h"

#include <QLocalServer>

namespace Platform {

QString instanceServerName(const QString &name)
{
    return runtimeFolder() + QLatin1Char('/') + name;
}

bool listenForInstances(QLocalServer &server, const QString &name)
{
    const QString fullName = instanceServerName(name);
    server.setSocketOptions(QLocalServer::UserAccessOption);
    if (server.listen(fullName))
        return true;
    if (server.serverError() == QAbstractSocket::AddressInUseError) {
        QLocalServer::removeServer(fullName);
        return server.listen(fullName);
    }
    return false;
}

} // namespace Platform
