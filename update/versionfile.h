#pragma once

#include <QString>

// The number of the installed signature update: "version.ini" of the application folder,
// group [T1], key Version, as decimal text. A missing file or key reads as empty text, and
// so does anything at that name that is not a regular file (it is never waited on).
namespace VersionFile {

QString path(const QString &appLocation);
QString read(const QString &appLocation);
// Stores the text exactly as given, keeping the file's other keys; false when the file could
// not be written, and *error (when given) says why. The new file replaces the old one whole,
// or nothing changes.
bool write(const QString &appLocation, const QString &number, QString *error = nullptr);

} // namespace VersionFile
