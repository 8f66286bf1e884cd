#pragma once

#include <QByteArray>
#include <QString>

namespace Platform {

// Replaces the whole content of a file. The new content takes the old one's place only once
// all of it is on disk, so a full disk, a failed write or a crash mid-write leaves the
// previous file whole (or no file, where there was none). On failure, *message (when given)
// says why and nothing was replaced.
bool writeFileAtomically(const QString &path, const QByteArray &content, QString *message = nullptr);

} // namespace Platform
