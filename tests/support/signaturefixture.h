#pragma once

#include <QPair>
#include <QString>
#include <QVector>

namespace TestSignatures {

using Rows = QVector<QPair<QString, QString>>;  // (name, md5_hash)

// Replaces the file with a signature database holding exactly these rows, written through
// the driver under the given password (by default the configured one).
bool writeSignatureDb(const QString &file, const Rows &rows);
bool writeSignatureDb(const QString &file, const Rows &rows, const QString &password);

} // namespace TestSignatures
