#include "signaturedatabase.h"

#include "platform/atomicfile.h"
#include "platform/ownfile.h"

#include "esqlite.h"
#include "signatureset.h"
#include "verdictcache.h"

#include "platform/logging.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

#include <array>
#include <cstring>
#include <unistd.h>

namespace {
const QLatin1String kLookupIndex("virus_hash_md5");
constexpr qint64 kMostReserved = 64 * 1024 * 1024;

constexpr char kIndexMagic[8] = {'B', 'r', 'v', 'S', 'i', 'g', 'I', 'x'};
constexpr std::uint32_t kIndexVersion = 2;

// What binds an index to one state of the database file. Its status alone could miss a
// commit made within the clock tick of the last one with the size unchanged; every commit
// also rewrites the first page (its change counter, under a fresh cipher text), so a digest
// of the head tells even those apart, at the cost of one short read.
struct DatabaseStamp
{
    VerdictCache::Key file;
    char head[32] = {};
    bool operator==(const DatabaseStamp &other) const
    {
        return file == other.file && std::memcmp(head, other.head, sizeof head) == 0;
    }
};
static_assert(sizeof(DatabaseStamp) == 72, "the stamp is packed");

constexpr qint64 kHeadBytes = 65536;

bool stampOf(const QString &path, DatabaseStamp *stamp)
{
    *stamp = DatabaseStamp();
    // The database may be a link an administrator made; what it leads to must still be a
    // regular file, opened without waiting.
    int fd = -1;
    qint64 size = 0;
    if (!Platform::openOwnFile(path, &fd, &size, nullptr, Platform::OwnFileLinks::Follow))
        return false;
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    if (!VerdictCache::keyOf(Platform::statusOf(file), &stamp->file))
        return false;
    const QByteArray head = QCryptographicHash::hash(file.read(qMin(kHeadBytes, size)), QCryptographicHash::Sha256);
    if (head.size() != int(sizeof stamp->head))
        return false;
    std::memcpy(stamp->head, head.constData(), sizeof stamp->head);
    return true;
}

// Followed by the digests (16 bytes each), then each odd entry as a 32-bit length and its
// UTF-8 text; all in this machine's byte order (another layout fails the checks).
struct IndexHeader
{
    char magic[8];
    std::uint32_t version;
    std::uint32_t identityBytes; // SignatureSet::identity() of what follows
    DatabaseStamp database; // the database file the index was made from
    std::uint64_t digests;
    std::uint64_t oddEntries;
    char identity[32];
};
static_assert(sizeof(IndexHeader) == 136, "the index header is packed");

bool readExactly(QFile &file, void *to, qint64 bytes)
{
    return file.read(static_cast<char *>(to), bytes) == bytes;
}

// Fills the set from the index; false (set cleared, the reason logged unless the index is
// missing) when it does not hold exactly what the database held. The index is a file anyone
// who may write the folder can replace: it is read only as a regular file, without waiting,
// and never past the size it had when opened.
bool readIndex(const QString &indexPath, const DatabaseStamp &database, SignatureSet &set)
{
    const auto ignored = [&](const QString &why) {
        set.clear();
        qCInfo(lcScan).noquote() << "signature index" << why << "rebuilt:" << indexPath;
        return false;
    };
    int fd = -1;
    qint64 size = 0;
    QString error;
    bool missing = false;
    if (!Platform::openOwnFile(indexPath, &fd, &size, &error, Platform::OwnFileLinks::Refuse, -1, &missing)) {
        if (missing)
            return false;
        return ignored(QStringLiteral("not read (%1),").arg(error));
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return ignored(QStringLiteral("not read,"));
    }
    IndexHeader header;
    if (!readExactly(file, &header, sizeof header) || std::memcmp(header.magic, kIndexMagic, sizeof kIndexMagic) != 0
        || header.version != kIndexVersion || header.identityBytes > sizeof header.identity
        || header.digests > quint64(kMostReserved) || header.oddEntries > quint64(kMostReserved)
        || size < qint64(sizeof header + header.digests * 16) || header.oddEntries > quint64(size) / 4)
        return ignored(QStringLiteral("damaged or foreign,"));
    if (!(header.database == database))
        return ignored(QStringLiteral("of another state of the database,"));
    set.reserve(qsizetype(header.digests));
    std::vector<unsigned char> chunk(16 * 65536);
    for (std::uint64_t left = header.digests; left > 0;) {
        const std::uint64_t n = std::min<std::uint64_t>(left, 65536);
        if (!readExactly(file, chunk.data(), qint64(n * 16)))
            return ignored(QStringLiteral("cut short,"));
        for (std::uint64_t i = 0; i < n; ++i)
            set.appendDigest(chunk.data() + i * 16);
        left -= n;
    }
    for (std::uint64_t i = 0; i < header.oddEntries; ++i) {
        std::uint32_t length = 0;
        QByteArray text;
        if (!readExactly(file, &length, sizeof length) || length > 1u << 20 || qint64(length) > size - file.pos()
            || (text = file.read(length)).size() != int(length))
            return ignored(QStringLiteral("cut short,"));
        set.append(QString::fromUtf8(text));
    }
    set.seal();
    if (file.pos() != size || set.identity() != QByteArray(header.identity, int(header.identityBytes)))
        return ignored(QStringLiteral("damaged,"));
    return true;
}

bool writeIndex(const QString &indexPath, const DatabaseStamp &database, const SignatureSet &set)
{
    IndexHeader header {};
    std::memcpy(header.magic, kIndexMagic, sizeof kIndexMagic);
    header.version = kIndexVersion;
    header.database = database;
    header.oddEntries = std::uint64_t(set.oddEntries().size());
    header.digests = std::uint64_t(set.size()) - header.oddEntries;
    const QByteArray identity = set.identity();
    if (identity.size() > int(sizeof header.identity))
        return false;
    header.identityBytes = std::uint32_t(identity.size());
    std::memcpy(header.identity, identity.constData(), size_t(identity.size()));
    // Written as it is produced, not assembled in memory first: the digests are already
    // held once. A torn or half-written index fails the identity check and is made again.
    Platform::AtomicFile file(indexPath);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(reinterpret_cast<const char *>(&header), sizeof header);
    QByteArray chunk;
    chunk.reserve(16 * 65536);
    set.forEachDigest([&](const unsigned char *digest) {
        chunk.append(reinterpret_cast<const char *>(digest), 16);
        if (chunk.size() >= 16 * 65536) {
            file.write(chunk);
            chunk.clear();
        }
    });
    file.write(chunk);
    for (const QString &entry : set.oddEntries()) {
        const QByteArray text = entry.toUtf8();
        const std::uint32_t length = std::uint32_t(text.size());
        file.write(reinterpret_cast<const char *>(&length), sizeof length);
        file.write(text);
    }
    return file.commit();
}

// Reads the table into the set and writes the index of it; before: the file's state before
// the read, null when unknown.
qsizetype loadAndIndex(const SignatureDatabase &db, const QString &path, SignatureSet &set, const DatabaseStamp *before)
{
    const qsizetype added = db.loadInto(set);
    if (added == 0 || !before)
        return added;
    DatabaseStamp after;
    // Made only when the file did not change while it was read.
    if (!stampOf(path, &after) || !(after == *before) || !writeIndex(db.indexFile(), *before, set)) {
        qCInfo(lcScan) << "signature index not written:" << db.indexFile();
        QFile::remove(db.indexFile());
    }
    return added;
}

} // namespace

SignatureDatabase::SignatureDatabase(QString filePath, QString password, QString connectionName)
    : m_filePath(std::move(filePath))
    , m_password(std::move(password))
    , m_connection(std::move(connectionName))
{ }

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
    const qint64 span
        = Esqlite::firstText(db, QStringLiteral("SELECT max(rowid) - min(rowid) + 1 FROM virus_hash"), {}, &ok)
              .toLongLong();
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

QString SignatureDatabase::indexFile() const
{
    return m_filePath + QStringLiteral(".index");
}

qsizetype SignatureDatabase::loadIndexedInto(SignatureSet &set) const
{
    if (!isOpen())
        return 0;
    DatabaseStamp database;
    const bool stamped = stampOf(m_filePath, &database);
    if (stamped && readIndex(indexFile(), database, set))
        return set.size();
    set.clear();
    return loadAndIndex(*this, m_filePath, set, stamped ? &database : nullptr);
}

bool SignatureDatabase::loadFromIndex(SignatureSet &set) const
{
    DatabaseStamp database;
    return isOpen() && stampOf(m_filePath, &database) && readIndex(indexFile(), database, set);
}

bool SignatureDatabase::readIndexOf(const QString &databaseFile, SignatureSet &set)
{
    DatabaseStamp database;
    return stampOf(databaseFile, &database)
        && readIndex(SignatureDatabase(databaseFile, QString()).indexFile(), database, set);
}

bool SignatureDatabase::rebuildIndex() const
{
    if (!isOpen())
        return false;
    DatabaseStamp database;
    SignatureSet set;
    if (stampOf(m_filePath, &database) && loadAndIndex(*this, m_filePath, set, &database) > 0
        && QFile::exists(indexFile()))
        return true;
    // An older index is stale by now; gone, it cannot even cost a check.
    QFile::remove(indexFile());
    return false;
}

bool SignatureDatabase::writeIndexOf(const SignatureSet &set) const
{
    DatabaseStamp database;
    if (!set.isEmpty() && stampOf(m_filePath, &database) && writeIndex(indexFile(), database, set))
        return true;
    QFile::remove(indexFile());
    return false;
}

QString SignatureDatabase::lookupName(const QString &digest) const
{
    QSqlDatabase db = QSqlDatabase::database(connectionName(), false);
    if (!db.isOpen())
        return QString();
    return Esqlite::firstText(db, QStringLiteral("SELECT name FROM virus_hash where md5_hash = :hash"), {digest});
}

QHash<QString, QString> SignatureDatabase::lookupNames(const QStringList &digests) const
{
    QHash<QString, QString> names;
    QSqlDatabase db = QSqlDatabase::database(connectionName(), false);
    if (!db.isOpen())
        return names;
    // Statements of a few sizes stay prepared on the connection: a folder scan asks here
    // again and again, and parsing a statement of 256 values costs about as much as
    // answering it. The digests go in the smallest that takes them, the rest of its places
    // bound to NULL, which no row matches.
    static const std::array<int, 3> kSizes {1, 16, 256};
    static const std::array<QString, 3> kStatements = [] {
        std::array<QString, 3> statements;
        for (std::size_t i = 0; i < kSizes.size(); ++i) {
            QString marks = QStringLiteral("?");
            for (int n = 1; n < kSizes[i]; ++n)
                marks += QStringLiteral(",?");
            statements[i] = QStringLiteral("SELECT rowid, md5_hash, name FROM virus_hash WHERE md5_hash IN (") + marks
                + QLatin1Char(')');
        }
        return statements;
    }();
    // lookupName() walks the index on md5_hash, whose entries of one digest lie in rowid order
    // (a table without the index is read in rowid order too): its row is the lowest rowid.
    QHash<QString, qint64> rowids;
    const auto row = [&](const Esqlite::Text *fields, int) {
        const qint64 rowid = QByteArray::fromRawData(fields[0].data, fields[0].size).toLongLong();
        const QString digest = QString::fromUtf8(fields[1].data, fields[1].size);
        const auto seen = rowids.constFind(digest);
        if (seen != rowids.cend() && *seen < rowid)
            return;
        rowids.insert(digest, rowid);
        names.insert(digest, QString::fromUtf8(fields[2].data, fields[2].size));
    };
    for (int from = 0; from < digests.size();) {
        const int left = int(digests.size()) - from;
        std::size_t shape = 0;
        while (shape + 1 < kSizes.size() && kSizes[shape] < left)
            ++shape;
        const int count = qMin(kSizes[shape], left);
        QStringList values = digests.mid(from, count);
        while (values.size() < kSizes[shape])
            values.append(QString());
        if (Esqlite::forEachRow(db, kStatements[shape], values, row) < 0)
            return {};
        from += count;
    }
    return names;
}

int SignatureDatabase::pageCacheKiB() const
{
    QSqlDatabase db = QSqlDatabase::database(connectionName(), false);
    if (!db.isOpen())
        return 0;
    // Negative: KiB; positive: pages.
    const int size = Esqlite::firstText(db, QStringLiteral("PRAGMA cache_size"), {}).toInt();
    if (size <= 0)
        return -size;
    return int(qint64(size) * Esqlite::firstText(db, QStringLiteral("PRAGMA page_size"), {}).toLongLong() / 1024);
}

bool SignatureDatabase::setPageCacheKiB(int kib) const
{
    QSqlDatabase db = QSqlDatabase::database(connectionName(), false);
    if (!db.isOpen() || kib <= 0)
        return false;
    bool ok = false;
    Esqlite::firstText(db, QStringLiteral("PRAGMA cache_size = -") + QString::number(kib), {}, &ok);
    return ok;
}

bool SignatureDatabase::hasSignature() const
{
    QSqlDatabase db = QSqlDatabase::database(connectionName(), false);
    if (!db.isOpen())
        return false;
    // One row is enough; the cost stays the same for any number of signatures.
    return !Esqlite::firstText(db, QStringLiteral("SELECT 1 FROM virus_hash LIMIT 1"), {}).isEmpty();
}

QString SignatureDatabase::createTableStatement(const QString &table)
{
    return QStringLiteral("CREATE TABLE IF NOT EXISTS ") + table + QStringLiteral(" (name TEXT, md5_hash TEXT)");
}

QString SignatureDatabase::createIndexStatement()
{
    // The index keeps the name lookup of a match independent of the number of signatures.
    return QStringLiteral("CREATE INDEX IF NOT EXISTS ") + kLookupIndex + QStringLiteral(" ON ") + tableName()
        + QStringLiteral(" (md5_hash)");
}

QString SignatureDatabase::dropIndexStatement()
{
    return QStringLiteral("DROP INDEX IF EXISTS ") + kLookupIndex;
}

QString SignatureDatabase::insertStatement(const QString &table, int rows)
{
    QString statement = QStringLiteral("INSERT INTO ") + table + QStringLiteral(" (") + columnList()
        + QStringLiteral(") values(?,?)");
    for (int i = 1; i < rows; ++i)
        statement += QStringLiteral(",(?,?)");
    return statement;
}

bool SignatureDatabase::insertRows(const QSqlDatabase &db, const QString &table, qint64 count,
                                   const std::function<void(Esqlite::Text *fields, int slot)> &row, QString *error)
{
    qint64 left = count;
    QString failure;
    const auto statements = [&](int batch) {
        return Esqlite::writeRows(
                   db, insertStatement(table, batch),
                   [&](Esqlite::Text *fields) {
                       if (left < batch)
                           return false;
                       for (int i = 0; i < batch; ++i)
                           row(fields + 2 * i, i);
                       left -= batch;
                       return true;
                   },
                   &failure)
            >= 0;
    };
    if (statements(kInsertBatch) && statements(1))
        return true;
    if (error)
        *error = failure;
    return false;
}

bool SignatureDatabase::createTable() const
{
    QSqlDatabase db = QSqlDatabase::database(connectionName(), false);
    if (!db.isOpen())
        return false;
    QSqlQuery query(db);
    return query.exec(createTableStatement()) && query.exec(createIndexStatement());
}

bool SignatureDatabase::insert(const QString &name, const QString &digest) const
{
    QSqlDatabase db = QSqlDatabase::database(connectionName(), false);
    if (!db.isOpen())
        return false;
    QSqlQuery query(db);
    if (!query.prepare(insertStatement()))
        return false;
    query.bindValue(0, name);
    query.bindValue(1, digest);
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

QString SignatureDatabase::fileIn(const QString &appLocation)
{
    return QDir::cleanPath(appLocation + QStringLiteral("/config/signature.db"));
}
