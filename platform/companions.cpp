/*
 * Supplies the install folder, which needs an existing QCoreApplication, and a fixed program name.
 */
#include "companions.h"

#include <QCoreApplication>

namespace Platform {

QString companionFolder()
{
    return QCoreApplication::applicationDirPath();
}

QString windowProgramName()
{
    return QStringLiteral("brevald");
}

} // namespace Platform
