#include "signaturedatabase.h"

#include "esqlite.h"
#include "signatureset.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

namespace {
constexpr qint64 kMostReserved = 64 * 1024 * 1024;
}

SignatureDatabase::SignatureDatabase(QString filePath, QString password, QString connectionName)
    : m_filePath(std::move(filePath))
    , m_password(std::move(password))
    , m_connection(std::move(connectionName))
{
}

QString SignatureDatabase::connectionName() const
{
    return m_connection.isEmpty() ? QString::fromLatin1(QSqlDatabase::defaultConnection) : m_connection;
}

bool SignatureDatabase::open(bool create)
{
    Esqlite::registerDriver();
    QSqlDatabase db = QSqlDatabase::addDatabase(Esqlite::driverName(), connectionName());
    db.setDatabaseName(m_filePath);
    db.setPassword(m_password);
    if (create)
        db.setConnectOptions(QStringLiteral("ESQLITE_CREATE"));
    return db.open();
}

void SignatureDatabase::close()
{
    const QString name = connectionName();
    {
        QSqlDatabase db = QSqlDatabase::database(name, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

bool SignatureDatabase::isOpen() const
{
    return QSqlDatabase::database(connectionName(), false).isOpen();
}

qsizetype SignatureDatabase::loadInto(SignatureSet &set, QStringList *odd) const
{
    QSqlDatabase db = QSqlDatabase::database(connectionName(), false);
    // Asking a closed connection would only print a warning: the outcome is the same.
    if (!db.isOpen())
        return 0;
    // The digests go straight into their final array when their number is known up front.
    // The span of row ids bounds it cheaply, without reading the table; a span far larger
    // than any real table (rows inserted under chosen ids) only leaves the array to grow.
    bool ok = false;
    const qint64 span = Esqlite::firstText(db, QStringLiteral("SELECT max(rowid) - min(rowid) + 1 FROM virus_hash"), {}, &ok).toLongLong();
    if (ok && span > 0 && span <= kMostReserved)
        set.reserve(span);
    qsizetype added = 0;
    const qint64 fields = Esqlite::forEachField(db, QStringLiteral("SELECT md5_hash FROM virus_hash"),
                                                [&](const char *text, int length) {
        ++added;
        unsigned char digest[16];
        if (SignatureSet::parsePlainDigest(text, length, digest)) {
            set.appendDigest(digest);
            return;
        }
        const QString entry = QString::fromUtf8(text, length);
        set.append(entry);
        if (odd)
            odd->append(entry);
    });
    set.seal();
    return fields < 0 ? 0 : added;
}

QString SignatureDatabase::lookupName(const QString &digest) const
{
    QSqlDatabase db = QSqlDatabase::database(connectionName(), false);
    if (!db.isOpen())
        return QString();
    return Esqlite::firstText(db, QStringLiteral("SELECT name FROM virus_hash where md5_hash = :hash"), {digest});
}

bool SignatureDatabase::createTable() const
{
    QSqlDatabase db = QSqlDatabase::database(connectionName(), false);
    if (!db.isOpen())
        return false;
    QSqlQuery query(db);
    // The index keeps the name lookup of a match independent of the number of signatures.
    return query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS virus_hash (name TEXT, md5_hash TEXT)"))
        && query.exec(QStringLiteral("CREATE INDEX IF NOT EXISTS virus_hash_md5 ON virus_hash (md5_hash)"));
}

bool SignatureDatabase::insert(const QString &name, const QString &digest) const
{
    QSqlDatabase db = QSqlDatabase::database(connectionName(), false);
    if (!db.isOpen())
        return false;
    QSqlQuery query(db);
    if (!query.prepare(QStringLiteral("INSERT INTO virus_hash (name,md5_hash) values(:name,:hash)")))
        return false;
    query.bindValue(QStringLiteral(":name"), name);
    query.bindValue(QStringLiteral(":hash"), digest);
    return query.exec();
}

bool SignatureDatabase::begin() const
{
    QSqlDatabase db = QSqlDatabase::database(connectionName(), false);
    return db.isOpen() && db.transaction();
}

bool SignatureDatabase::commit() const
{
    QSqlDatabase db = QSqlDatabase::database(connectionName(), false);
    return db.isOpen() && db.commit();
}
