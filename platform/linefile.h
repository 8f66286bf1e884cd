#pragma once

#include <QString>
#include <QStringList>

namespace Platform {

// The lines of a UTF-8 text file in order, each without its line break ("\n" or "\r\n");
// a last line without one still counts. A missing or unreadable file gives none.
QStringList readUtf8Lines(const QString &path);

} // namespace Platform
