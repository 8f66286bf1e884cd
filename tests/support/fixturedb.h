#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// Signature databases for the tests, written and read through the real encrypted driver on
// connections of their own, so the default connection stays the program's.
namespace FixtureDb {

using Rows = QList<QPair<QString, QString>>; // name, md5_hash

// Creates (or replaces) the file with table virus_hash holding the rows, then runs the
// extra statements (triggers, indexes) on it.
bool create(const QString &path, const QString &password, const Rows &rows,
            const QStringList &extraStatements = QStringList());
// Every row, in insertion order; a single row "<unreadable>" when the file cannot be read.
Rows rows(const QString &path, const QString &password);

} // namespace FixtureDb
