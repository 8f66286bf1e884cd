#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class QSqlDatabase;

// The "ESQLITE" SQL driver: SQLite with its file encrypted under a password (SQLCipher).
//
// Behaviour callers can rely on:
// - open() succeeds only when the file exists and the password decrypts it. A missing file
//   is not created (an empty database under the configured name would hide a broken
//   installation and be found "clean" forever) unless the connect option "ESQLITE_CREATE"
//   is given, which the tools that write a new database use. "ESQLITE_READONLY" opens the
//   file read-only.
// - A wrong password or a file that is not an encrypted database makes open() fail; every
//   statement on such a connection then fails, so callers simply see no rows.
// - Prepared statements take named (":name") and positional ("?") placeholders.
// - The file stays an ordinary SQLCipher file with the library's default settings: the
//   sqlcipher shell or any SQLCipher program opens it with the same password.
//
// Key derivation (PBKDF2, tens of milliseconds) runs once per process, file and password;
// later opens of the same file hand SQLCipher the derived key directly, so an open/close
// pair around every name lookup costs well under a millisecond while still being a
// complete, fresh connection each time.
namespace Esqlite {

inline QString driverName()
{
    return QStringLiteral("ESQLITE");
}

// Registers the driver with the SQL module under the name "ESQLITE". Safe to call repeatedly
// and from several threads.
void registerDriver();

// Runs one statement on an open ESQLITE connection and hands every field of every row, in
// order, to the callback as UTF-8 bytes (a NULL field as no bytes), without building a
// value object per field: the bulk path for loading a million signatures. Returns the
// number of fields, or -1 when the connection is not an open ESQLITE one or the statement
// failed.
qint64 forEachField(const QSqlDatabase &db, const QString &sql,
                    const std::function<void(const char *text, int length)> &callback);

// Runs a statement whose placeholders ("?" or ":name", in order) take the values, and
// returns the first field of its first row as text (empty when there is no row). The
// statement stays prepared on the connection's handle for the next call, so a lookup
// repeated at every match costs no parsing. ok tells a failed statement from no row.
QString firstText(const QSqlDatabase &db, const QString &sql, const QStringList &values, bool *ok = nullptr);

// One field of a row handed to writeRows: UTF-8 bytes that stay valid until the next call;
// no bytes at all (a null data) is SQL NULL, as a null string is when bound as a value.
struct Text
{
    const char *data = nullptr;
    int size = 0;
};

// Runs one statement of "?" placeholders once per row that next() gives (it fills one Text
// per placeholder and returns true, or returns false when there is no row left), prepared
// once and bound straight from the caller's bytes: the bulk path for writing millions of
// rows, where a value object per field would cost more than the row's insertion. Returns
// the number of rows written, or -1 (and *error) when the connection is not an open ESQLITE
// one or a statement failed; rows written before a failure stay for the caller's
// transaction to keep or roll back.
qint64 writeRows(const QSqlDatabase &db, const QString &sql, const std::function<bool(Text *fields)> &next,
                 QString *error);

// Runs a statement whose placeholders ("?" or ":name", in order) take the values (a null
// string binds SQL NULL) and hands each row's fields to the callback as UTF-8 bytes (a NULL
// field as no data), without a value object per field: the path for lookups that answer
// many rows at once. Like firstText(), the statement stays prepared on the connection's
// handle for the next call. Returns the number of rows, or -1 when the connection is not an
// open ESQLITE one, the values do not fit the placeholders or the statement failed.
qint64 forEachRow(const QSqlDatabase &db, const QString &sql, const QStringList &values,
                  const std::function<void(const Text *fields, int count)> &callback);

// How many times this process ran the password key derivation itself. For diagnostics and
// tests of the derived-key reuse.
int keyDerivationCount();

} // namespace Esqlite
