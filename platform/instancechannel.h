#pragma once

#include <QString>

class QLocalServer;

namespace Platform {

// Full name of the local server through which later launches wake the running instance.
// It lives in the user's private runtime folder, so only the same user can reach it.
QString instanceServerName(const QString &name);

// Starts listening under the name, reachable only by the same user. A socket file left by
// an instance that died is removed first; the caller has already found that nobody answers.
bool listenForInstances(QLocalServer &server, const QString &name);

} // namespace Platform
