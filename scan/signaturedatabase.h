#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>

class QSqlDatabase;
class SignatureSet;
namespace Esqlite {
struct Text;
}

// The signature database file (table virus_hash: name, md5_hash) on a connection of the
// "ESQLITE" driver. Every use is bracketed by open() and close(); nothing stays open
// between uses. The default connection is used unless a name is given (a thread other than
// the GUI thread needs its own).
class SignatureDatabase
{
public:
    SignatureDatabase(QString filePath, QString password, QString connectionName = QString());

    // Registers the connection and opens it. create: make the file when it is missing.
    bool open(bool create = false);
    // Closes the connection and removes it from the SQL module's registry.
    void close();
    bool isOpen() const;

    // Runs "SELECT md5_hash FROM virus_hash" and appends every field of every row, in the
    // order the driver returns them, to the set; entries that are not plain digests are
    // also appended to odd. Returns the number of fields appended (0 on any failure).
    qsizetype loadInto(SignatureSet &set, QStringList *odd = nullptr) const;
    // The same through the derived index beside the file (indexFile()): a compact copy of
    // the digests, bound to the database file's identity (device, inode, size, times, and a
    // digest of its first page) and checked against the identity of the set it holds. When
    // it is missing, stale or damaged, the table is read and the index written again. The
    // connection must be open (that proves the database readable). The set must be empty.
    qsizetype loadIndexedInto(SignatureSet &set) const;
    // The index alone: true when it is fresh and the set (empty before) now holds what the
    // table holds. Neither reads the table nor writes anything, for a caller that is about to
    // change the database and would only make a stale index.
    bool loadFromIndex(SignatureSet &set) const;
    // Writes the index of what the table holds now; for whoever has just changed the
    // database, so that the next load need not read the table. False when it could not be
    // written (the index is only derived: a load then reads the table).
    bool rebuildIndex() const;
    // The same index from a sealed set that holds exactly what the table holds now, for a
    // writer that has every row in memory already: the table is not read again. A set that
    // differs from the table gives an index of the set, which the next load would trust.
    bool writeIndexOf(const SignatureSet &set) const;
    QString indexFile() const;
    // loadFromIndex() without a connection: the index of the database file at that path,
    // read against the file's state now, and nothing else (for a fuzzer of the reader).
    static bool readIndexOf(const QString &databaseFile, SignatureSet &set);

    // The name of the first row whose md5_hash equals the digest exactly; empty when none.
    // The digest is bound as a parameter, never spliced into the statement.
    QString lookupName(const QString &digest) const;
    // The same for many digests in few statements: each digest that has a row maps to the
    // very name lookupName() gives it (of several rows, the first); a digest without a row is
    // left out. Empty when the connection is closed or a statement fails.
    QHash<QString, QString> lookupNames(const QStringList &digests) const;
    // How much of the file this connection keeps deciphered between statements (SQLite's
    // page cache), in KiB. The library's default of 2 MiB holds less than a database of
    // 20,000 signatures: a connection kept for many lookups would decipher the same pages
    // again and again. Its handle goes on to later connections of the file, so whoever
    // raises the cache sets it back before closing.
    int pageCacheKiB() const;
    bool setPageCacheKiB(int kib) const;
    // Whether the table can be read and holds at least one signature: false for a closed
    // connection, a file that is not a database of this password, or an empty table.
    bool hasSignature() const;

    // The signature database of an application folder.
    static QString fileIn(const QString &appLocation);

    // The one spelling of the table, for whoever writes rows with statements of its own
    // (make-signature-db, the installer): a table of the columns columnList() names,
    // "name,md5_hash", the lookup index (dropped and made again around a large insertion),
    // and an insertion of `rows` (name, digest) pairs bound by position, in that order, into
    // `table` (the installer names it with its schema).
    static QString tableName() { return QStringLiteral("virus_hash"); }
    static QString columnList() { return QStringLiteral("name,md5_hash"); }
    static QString createTableStatement(const QString &table = tableName());
    static QString createIndexStatement();
    static QString dropIndexStatement();
    static QString insertStatement(const QString &table = tableName(), int rows = 1);
    // The one bulk insertion of count (name, digest) rows into table, on an open ESQLITE
    // connection: a statement of kInsertBatch rows while a whole batch is left, then one a
    // row (a statement per row costs more than the row's own insertion). row(fields, slot)
    // fills the two fields of the next row, the slot-th of its statement; their bytes stay in
    // use until row() is called for slot 0 again or the call returns. false (and *error)
    // when a statement failed; the rows written before stay for the caller's transaction.
    static constexpr int kInsertBatch = 100;
    static bool insertRows(const QSqlDatabase &db, const QString &table, qint64 count,
                           const std::function<void(Esqlite::Text *fields, int slot)> &row, QString *error);

    // The table and its index, and rows one at a time, on this connection: for databases
    // written a few rows at a time (the tests' fixtures, the fuzz targets).
    bool createTable() const;
    bool insert(const QString &name, const QString &digest) const;
    bool begin() const;
    bool commit() const;

    QString connectionName() const;

private:
    QString m_filePath;
    QString m_password;
    QString m_connection;
};
