/*
 * Writes signature databases for tests and reads them back through SignatureDatabase. Each call
 * works on a newly named connection, and SQL beyond that class runs on the same connection, looked
 * up by name. Failures are gathered in one flag, so the database is closed on every path.
 */
#include "fixturedb.h"

#include "scan/signaturedatabase.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

namespace FixtureDb {

namespace {
QString connectionName()
{
    // A name used twice would make Qt replace the earlier connection.
    static int serial = 0;
    return QStringLiteral("fixture-") + QString::number(++serial);
}
} // namespace

bool create(const QString &path, const QString &password, const Rows &rows, const QStringList &extraStatements)
{
    QFile::remove(path);
    const QString connection = connectionName();
    SignatureDatabase db(path, password, connection);
    bool ok = db.open(true) && db.createTable() && db.begin();
    for (const auto &row : rows)
        ok = ok && db.insert(row.first, row.second);
    ok = ok && db.commit();
    if (ok) {
        // The false keeps Qt from opening the connection itself. The query ends with this block,
        // before db.close().
        QSqlQuery query(QSqlDatabase::database(connection, false));
        for (const QString &statement : extraStatements)
            ok = ok && query.exec(statement);
    }
    db.close();
    return ok;
}

Rows rows(const QString &path, const QString &password)
{
    const QString connection = connectionName();
    SignatureDatabase db(path, password, connection);
    Rows result;
    bool ok = db.open();
    if (ok) {
        QSqlQuery query(QSqlDatabase::database(connection, false));
        ok = query.exec(QStringLiteral("SELECT name, md5_hash FROM virus_hash ORDER BY rowid"));
        while (ok && query.next())
            result << qMakePair(query.value(0).toString(), query.value(1).toString());
    }
    db.close();
    // Sets a failed read apart from an empty table, which gives no rows.
    if (!ok)
        return Rows {qMakePair(QStringLiteral("<unreadable>"), QString())};
    return result;
}

} // namespace FixtureDb
