#pragma once

#include <QString>

// The number of the installed signature update: "version.ini" of the application folder,
// group [T1], key Version, as decimal text. A missing file or key reads as empty text.
namespace VersionFile {

QString path(const QString &appLocation);
QString read(const QString &appLocation);
// Stores the text exactly as given; false when the file could not be written.
bool write(const QString &appLocation, const QString &number);

} // namespace VersionFile
