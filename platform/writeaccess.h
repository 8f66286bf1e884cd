#pragma once

#include <QString>

namespace Platform {

// Whether the program runs with the rights of the system's administrator (root).
bool isAdministrator();

// Whether this user may not write the file at path: the file is closed to writing, or the
// folder it is (or would be) in does not take new files. A file that does not exist yet is
// judged by the nearest folder above it that exists.
bool isWriteProtected(const QString &path);

// The reason to give a person when a write of a system file at path failed: that it needs
// administrator rights when the file is closed to this user and the program runs without
// them; otherwise systemReason, the system's own words.
QString systemFileRefusal(const QString &path, const QString &systemReason);

} // namespace Platform
