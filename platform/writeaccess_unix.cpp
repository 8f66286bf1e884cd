/*
 * Asks the system what the effective user may write, and uses the answer to word the reason for a
 * failed write.
 */
#include "writeaccess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

namespace Platform {

namespace {

// The effective user decides a write, not the real one that access() and QFileInfo ask about.
bool mayWrite(const QString &path)
{
    return ::faccessat(AT_FDCWD, QFile::encodeName(path).constData(), W_OK, AT_EACCESS) == 0;
}

} // namespace

bool isAdministrator()
{
    return ::geteuid() == 0;
}

bool isWriteProtected(const QString &path)
{
    const QFileInfo file(path);
    if (file.exists() && !file.isDir() && !mayWrite(file.absoluteFilePath()))
        return true;
    QString folder = file.absolutePath();
    // For /etc/a/b when only /etc exists, the climb goes from /etc/a to /etc and the question is
    // put to that folder. The root is its own parent, so the comparison below ends the loop there.
    while (!QFileInfo::exists(folder)) {
        const QString parent = QFileInfo(folder).absolutePath();
        if (parent == folder)
            break;
        folder = parent;
    }
    return !mayWrite(folder);
}

QString systemFileRefusal(const QString &path, const QString &systemReason)
{
    if (!isAdministrator() && isWriteProtected(path))
        return QStringLiteral("changing it needs administrator rights");
    return systemReason.isEmpty() ? QStringLiteral("the system refused the change") : systemReason;
}

} // namespace Platform
