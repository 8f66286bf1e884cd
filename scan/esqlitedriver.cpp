/*
 * Connects Qt's SQL module to SQLite files encrypted by SQLCipher, and adds bulk calls that do
 * without Qt's value object per field. The driver class holds one Handle per open connection:
 * open() takes it from the pool or opens and keys a new one, and close() hands it back or deletes
 * it. The result class owns the statement of one query; it must be prepared before it runs, and
 * running it already steps onto the first row, which the first fetch then picks up. The free
 * functions at the end reach the same Handle through the QSqlDatabase, and two of them leave their
 * statements prepared on it for later calls.
 */
#include "esqlite.h"
#include "esqlitekeycache_p.h"
#include "esqlitepool_p.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlDriverCreator>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlResult>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <mutex>
#include <vector>

namespace {

using namespace Esqlite::Internal;

// Without a code, the number comes from the handle's last extended error. The text does so in
// either case, so the error must be built before another call on the handle or its closing
// replaces it.
QSqlError makeError(const QString &what, sqlite3 *db, QSqlError::ErrorType type, int code = -1)
{
    const QString detail = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString();
    const int number = code != -1 ? code : (db ? sqlite3_extended_errcode(db) : -1);
    return QSqlError(what, detail, type, QString::number(number));
}

// Maps by substring, with "int" tested first: "BIGINT" gives LongLong, "DOUBLE PRECISION" gives
// Double and "VARCHAR(32)" falls through to String. SQLite gives no declaration for an expression
// such as count(*), which therefore counts as String.
QVariant::Type declaredType(const char *decl)
{
    if (!decl)
        return QVariant::String;
    const QByteArray type = QByteArray(decl).toLower();
    if (type.contains("int"))
        return QVariant::LongLong;
    if (type.contains("real") || type.contains("floa") || type.contains("doub"))
        return QVariant::Double;
    if (type.contains("blob"))
        return QVariant::ByteArray;
    return QVariant::String;
}

class EsqliteDriver;

// One query on a connection. Its position lives in two places, at() in the base class and the
// statement's own cursor, and the two flags below bridge them: SQLite can only step forward, and
// exec() is one row ahead of at(). Methods that move the cursor must keep both in agreement.
class EsqliteResult : public QSqlResult
{
public:
    explicit EsqliteResult(const EsqliteDriver *driver);
    ~EsqliteResult() override { finalize(); }

protected:
    bool reset(const QString &query) override;
    bool prepare(const QString &query) override;
    bool exec() override;
    bool fetch(int i) override;
    bool fetchNext() override;
    bool fetchFirst() override { return fetch(0); }
    bool fetchLast() override;
    QVariant data(int i) override;
    bool isNull(int i) override;
    int size() override { return -1; }
    int numRowsAffected() override;
    QSqlRecord record() const override;
    QVariant lastInsertId() const override;
    void detachFromResultSet() override;

private:
    sqlite3 *db() const;
    void finalize();
    bool bindAll();
    bool run(bool bind);
    bool step(int nextIndex);

    // Owned here and freed by finalize(); null until a prepare succeeds.
    sqlite3_stmt *m_stmt = nullptr;
    bool m_rowPending = false; // exec() stepped onto the first row; fetch(0) takes it
    // Set once the statement has no row left, failed while stepping or was detached. It keeps
    // step() from calling sqlite3_step() again, which would start a finished statement over from
    // its first row.
    bool m_done = false;
};

// One connection. Between a successful open() and close() it owns m_handle; the slot, identity and
// flag beside it record what was opened, so that close() can return the handle to the same place
// in the pool.
class EsqliteDriver : public QSqlDriver
{
public:
    explicit EsqliteDriver(QObject *parent = nullptr)
        : QSqlDriver(parent)
    { }
    ~EsqliteDriver() override { close(); }

    // QuerySize is denied because SQLite finds rows as it steps, which is why size() answers -1.
    // FinishQuery is backed by detachFromResultSet().
    bool hasFeature(DriverFeature feature) const override
    {
        switch (feature) {
        case Transactions:
        case PreparedQueries:
        case PositionalPlaceholders:
        case LastInsertId:
        case BLOB:
        case Unicode:
        case SimpleLocking:
        case FinishQuery:
        case LowPrecisionNumbers:
            return true;
        // Named placeholders are rewritten to positional ones by the SQL module, which
        // also lets one name appear several times in a statement.
        case NamedPlaceholders:
        case QuerySize:
        case BatchOperations:
        case EventNotifications:
        case MultipleResultSets:
        case CancelQuery:
            return false;
        }
        return false;
    }

    // Checks the file first, then tries the pool, then opens afresh. Options are split at
    // semicolons and trimmed, and unknown ones are ignored. Host, user and port have no meaning
    // for a file.
    bool open(const QString &name, const QString &user, const QString &password, const QString &host, int port,
              const QString &options) override
    {
        Q_UNUSED(user);
        Q_UNUSED(host);
        Q_UNUSED(port);
        if (isOpen())
            close();

        bool create = false;
        bool readOnly = false;
        const QStringList parts = options.split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (const QString &part : parts) {
            const QString option = part.trimmed();
            if (option == QLatin1String("ESQLITE_CREATE"))
                create = true;
            else if (option == QLatin1String("ESQLITE_READONLY"))
                readOnly = true;
        }

        int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
        // Read-only wins when both options are given: a missing file is then not created, and
        // SQLite's own open reports the failure.
        if (create && !readOnly)
            flags |= SQLITE_OPEN_CREATE;

        // A file about to be created has no identity yet. The flag then stays false, so the pool
        // is not asked now and close() deletes the handle instead of pooling it.
        m_identityKnown = !name.isEmpty() && identify(name, &m_identity);
        if (name.isEmpty() || (!create && !m_identityKnown)) {
            setLastError(QSqlError(QStringLiteral("Error opening database"), QStringLiteral("no database file"),
                                   QSqlError::ConnectionError));
            setOpenError(true);
            return false;
        }

        const QByteArray secret = password.toUtf8();
        // Path, flags and password all go into the slot, so that a handle opened read-only or
        // under another password is not looked up for this connection.
        m_slot = poolSlot(name, flags, secret);
        Handle *handle = m_identityKnown ? HandlePool::instance().take(m_slot, m_identity) : nullptr;
        if (!handle) {
            if (sqlite3 *db = openKeyed(name, flags, secret))
                handle = new Handle(db);
        }
        // openKeyed() has already stored the reason as the last error, so just the failure flag is
        // left to set.
        if (!handle) {
            setOpenError(true);
            return false;
        }
        m_handle = handle;
        setOpen(true);
        setOpenError(false);
        return true;
    }

    // Ownership of the handle ends here in both branches, hence the null pointer afterwards; a
    // second close() returns at once. A handle with a transaction still open (autocommit off) is
    // not pooled, or the next connection would start inside that transaction.
    void close() override
    {
        if (!m_handle)
            return;
        // A handle goes back to the pool only when nothing of this connection lives on in
        // it; statements still held by live queries keep a closed handle until they end.
        // Whether the file is still the same one is asked when the handle is taken again.
        const bool reusable
            = m_identityKnown && m_handle->onlyKeptStatements() && sqlite3_get_autocommit(m_handle->db) != 0;
        if (reusable)
            HandlePool::instance().give(m_handle, m_slot, m_identity);
        else
            delete m_handle;
        m_handle = nullptr;
        setOpen(false);
        setOpenError(false);
    }

    QSqlResult *createResult() const override { return new EsqliteResult(this); }

    // A plain BEGIN is deferred in SQLite: it takes no lock by itself, so a busy database shows up
    // at the first read or write, not here.
    bool beginTransaction() override { return run("BEGIN", QStringLiteral("Unable to begin transaction")); }
    bool commitTransaction() override { return run("COMMIT", QStringLiteral("Unable to commit transaction")); }
    bool rollbackTransaction() override { return run("ROLLBACK", QStringLiteral("Unable to roll back transaction")); }

    // The type is a set of bits: Tables and Views together run both SELECTs joined by UNION ALL,
    // while SystemTables alone adds sqlite_master without running a query. A closed connection
    // gives an empty list.
    QStringList tables(QSql::TableType type) const override
    {
        QStringList names;
        if (!db())
            return names;
        QString sql;
        if (type & QSql::Tables)
            sql = QStringLiteral("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
        if (type & QSql::Views)
            sql += (sql.isEmpty() ? QString() : QStringLiteral(" UNION ALL "))
                + QStringLiteral("SELECT name FROM sqlite_master WHERE type='view'");
        if (type & QSql::SystemTables)
            names << QStringLiteral("sqlite_master");
        if (sql.isEmpty())
            return names;
        sqlite3_stmt *stmt = nullptr;
        const QByteArray utf8 = sql.toUtf8();
        if (sqlite3_prepare_v2(db(), utf8.constData(), utf8.size(), &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW)
                names << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)));
        }
        // Needed after a failed prepare too; the pointer is then null and the call does nothing.
        sqlite3_finalize(stmt);
        return names;
    }

    QSqlRecord record(const QString &table) const override
    {
        QSqlRecord fields;
        if (!db())
            return fields;
        const QByteArray sql = "PRAGMA table_info(" + escapeIdentifier(table, TableName).toUtf8() + ");";
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db(), sql.constData(), sql.size(), &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                // Columns 1 and 2 of table_info are the name and the declared type; column 0 is
                // the position.
                const QString fieldName
                    = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 1)));
                const char *decl = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 2));
                fields.append(QSqlField(fieldName, declaredType(decl), table));
            }
        }
        sqlite3_finalize(stmt);
        return fields;
    }

    // Wraps the name in double quotes and doubles those inside it: my"table becomes "my""table". A
    // name already escaped is returned as it is, so escaping twice does no harm.
    QString escapeIdentifier(const QString &identifier, IdentifierType) const override
    {
        QString escaped = identifier;
        if (!isIdentifierEscaped(identifier, TableName)) {
            escaped.replace(QLatin1Char('"'), QStringLiteral("\"\""));
            escaped = QLatin1Char('"') + escaped + QLatin1Char('"');
        }
        return escaped;
    }

    sqlite3 *db() const { return m_handle ? m_handle->db : nullptr; }
    Handle *sqliteHandle() const { return m_handle; }

private:
    static bool verify(sqlite3 *handle)
    {
        // The key is only tried when the first page is read.
        return sqlite3_exec(handle, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr) == SQLITE_OK;
    }

    // Returns a handle without a key. The caller must set the key before the first read and owns
    // the handle from here on; on failure the last error is set and null returned.
    sqlite3 *openHandle(const QString &name, int flags)
    {
        sqlite3 *handle = nullptr;
        const QByteArray path = QFile::encodeName(name);
        // A connection belongs to the thread that opened it (the SQL module's rule), so the
        // library's per-call locking only costs time.
        const int rc = sqlite3_open_v2(path.constData(), &handle, flags | SQLITE_OPEN_NOMUTEX, nullptr);
        // SQLite usually hands out a handle even when opening fails. It carries the message, so
        // the error is built first, and it still has to be closed.
        if (rc != SQLITE_OK) {
            setLastError(makeError(QStringLiteral("Error opening database"), handle, QSqlError::ConnectionError, rc));
            sqlite3_close(handle);
            return nullptr;
        }
        sqlite3_extended_result_codes(handle, 1);
        // A statement that meets another connection's lock retries for up to 5 seconds before it
        // fails as busy.
        sqlite3_busy_timeout(handle, 5000);
        return handle;
    }

    // Tries a key derived here first and the library's own derivation second. The outcome of the
    // first try is remembered in the key cache as proven or broken: once proven, a failure means a
    // wrong password and ends the open at once; once broken, later opens go straight to the
    // library.
    sqlite3 *openKeyed(const QString &name, int flags, const QByteArray &password)
    {
        KeyCache &cache = KeyCache::instance();
        const KdfParameters &kdf = kdfParameters();
        // No password or no readable salt, as with a file not yet written, leaves the salt empty
        // and rules the derived key out.
        const QByteArray salt = password.isEmpty() ? QByteArray() : readSalt(name);
        const bool canUseRawKey = kdf.digest && !salt.isEmpty() && !cache.rawKeysBroken();

        if (canUseRawKey) {
            const QByteArray slotKey = KeyCache::slot(kdf, salt, password);
            QByteArray key = cache.find(slotKey);
            if (key.isEmpty())
                key = deriveKey(kdf, password, salt);
            if (!key.isEmpty()) {
                sqlite3 *handle = openHandle(name, flags);
                if (!handle)
                    return nullptr;
                // SQLCipher takes a blob literal as the key itself and skips its derivation. A key
                // of 32 bytes makes 64 hex digits, 67 characters with the x and the quotes.
                const QByteArray rawKey = "x'" + key.toHex() + "'";
                // sqlite3_key() succeeds for a wrong key as well, so verify() has to follow. The
                // key is remembered only after both, which keeps keys of mistyped passwords out of
                // the cache.
                if (sqlite3_key(handle, rawKey.constData(), rawKey.size()) == SQLITE_OK && verify(handle)) {
                    cache.remember(slotKey, key);
                    cache.setRawKeysProven();
                    return handle;
                }
                setLastError(makeError(QStringLiteral("Error opening database"), handle, QSqlError::ConnectionError));
                sqlite3_close(handle);
                if (cache.rawKeysProven())
                    return nullptr; // our derivation is known to be right: the password is wrong
            }
        }

        // The library derives the key itself: new or empty files, unknown library defaults,
        // and once to tell a wrong password from a derivation of ours that differs.
        sqlite3 *handle = openHandle(name, flags);
        if (!handle)
            return nullptr;
        // With an empty password no key is set at all, and the file is opened as plain SQLite.
        if (!password.isEmpty() && sqlite3_key(handle, password.constData(), password.size()) != SQLITE_OK) {
            setLastError(makeError(QStringLiteral("Error opening database"), handle, QSqlError::ConnectionError));
            sqlite3_close(handle);
            return nullptr;
        }
        if (!verify(handle)) {
            setLastError(makeError(QStringLiteral("Error opening database"), handle, QSqlError::ConnectionError));
            sqlite3_close(handle);
            return nullptr;
        }
        // Reached when the password is right but our derived key was refused or could not be made.
        // A wrong password has already returned above and so proves nothing about the derivation.
        if (canUseRawKey && !cache.rawKeysProven())
            cache.setRawKeysBroken();
        return handle;
    }

    bool run(const char *sql, const QString &what)
    {
        if (!db())
            return false;
        if (sqlite3_exec(db(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            setLastError(makeError(what, db(), QSqlError::TransactionError));
            return false;
        }
        return true;
    }

    Handle *m_handle = nullptr;
    QByteArray m_slot;
    FileIdentity m_identity;
    bool m_identityKnown = false;
};

EsqliteResult::EsqliteResult(const EsqliteDriver *driver)
    : QSqlResult(driver)
{ }

// Asked again at each use, because the driver drops its handle when it closes; the result is then
// null and callers have to check it.
sqlite3 *EsqliteResult::db() const
{
    const auto *d = static_cast<const EsqliteDriver *>(driver());
    return d ? d->db() : nullptr;
}

// Clears the flags with the statement, since they describe its cursor. It may be called
// repeatedly, as prepare() and the destructor do.
void EsqliteResult::finalize()
{
    if (m_stmt) {
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
    }
    m_rowPending = false;
    m_done = false;
}

// Drops the previous statement before anything can fail, so after an error the query holds no
// statement and run() reports "not prepared" instead of running the old one.
bool EsqliteResult::prepare(const QString &query)
{
    finalize();
    setActive(false);
    setSelect(false);
    setAt(QSql::BeforeFirstRow);
    sqlite3 *handle = db();
    if (!handle) {
        setLastError(QSqlError(QStringLiteral("Unable to prepare statement"), QStringLiteral("database not open"),
                               QSqlError::StatementError));
        return false;
    }
    const QByteArray utf8 = query.toUtf8();
    // Points into utf8 behind the first statement, so it must be used while utf8 lives.
    const char *tail = nullptr;
    const int rc = sqlite3_prepare_v2(handle, utf8.constData(), utf8.size(), &m_stmt, &tail);
    if (rc != SQLITE_OK) {
        setLastError(makeError(QStringLiteral("Unable to prepare statement"), handle, QSqlError::StatementError, rc));
        finalize();
        return false;
    }
    // "SELECT 1;" with blanks after it passes, while "SELECT 1; SELECT 2" is refused rather than
    // silently running its first half. A comment after the semicolon is refused as well.
    if (tail && !QByteArray(tail).trimmed().isEmpty()) {
        setLastError(QSqlError(QStringLiteral("Unable to prepare statement"),
                               QStringLiteral("only one statement can run at a time"), QSqlError::StatementError));
        finalize();
        return false;
    }
    if (!m_stmt) {
        // Only blanks or a comment: nothing to run.
        setLastError(QSqlError(QStringLiteral("Unable to prepare statement"), QStringLiteral("empty statement"),
                               QSqlError::StatementError));
        return false;
    }
    return true;
}

bool EsqliteResult::reset(const QString &query)
{
    // A plain statement: values bound to an earlier prepared statement of the same query
    // object do not apply to it.
    if (!prepare(query))
        return false;
    return run(false);
}

// Binds by position; SQLite counts parameters from 1, the list from 0. The statement must have
// been reset before, since SQLite refuses to bind while one is running.
bool EsqliteResult::bindAll()
{
    const QVector<QVariant> values = boundValues();
    const int expected = sqlite3_bind_parameter_count(m_stmt);
    if (values.size() != expected) {
        setLastError(QSqlError(QStringLiteral("Unable to bind parameters"), QStringLiteral("parameter count mismatch"),
                               QSqlError::StatementError));
        return false;
    }
    sqlite3_clear_bindings(m_stmt);
    for (int i = 0; i < values.size(); ++i) {
        const QVariant &value = values.at(i);
        const int index = i + 1;
        int rc = SQLITE_OK;
        // A null string becomes SQL NULL, an empty but non-null one stays empty text.
        if (value.isNull()) {
            rc = sqlite3_bind_null(m_stmt, index);
        } else {
            switch (value.userType()) {
            case QMetaType::Bool:
            case QMetaType::Int:
            case QMetaType::UInt:
            case QMetaType::Short:
            case QMetaType::UShort:
            case QMetaType::Char:
            case QMetaType::UChar:
            case QMetaType::Long:
            case QMetaType::LongLong:
                rc = sqlite3_bind_int64(m_stmt, index, value.toLongLong());
                break;
            case QMetaType::ULong:
            case QMetaType::ULongLong:
                // SQLite integers are signed. Values above 9223372036854775807 keep their 64 bits
                // and are stored as negative numbers: 18446744073709551615 becomes -1.
                rc = sqlite3_bind_int64(m_stmt, index, sqlite3_int64(value.toULongLong()));
                break;
            case QMetaType::Float:
            case QMetaType::Double:
                rc = sqlite3_bind_double(m_stmt, index, value.toDouble());
                break;
            case QMetaType::QByteArray: {
                const QByteArray bytes = value.toByteArray();
                // SQLITE_TRANSIENT makes SQLite copy the bytes, which are gone at the end of this
                // block, long before the statement is stepped. The text case below needs it for
                // the same reason.
                rc = sqlite3_bind_blob(m_stmt, index, bytes.constData(), bytes.size(), SQLITE_TRANSIENT);
                break;
            }
            default: {
                const QByteArray text = value.toString().toUtf8();
                rc = sqlite3_bind_text(m_stmt, index, text.constData(), text.size(), SQLITE_TRANSIENT);
                break;
            }
            }
        }
        if (rc != SQLITE_OK) {
            setLastError(makeError(QStringLiteral("Unable to bind parameters"), db(), QSqlError::StatementError, rc));
            return false;
        }
    }
    return true;
}

bool EsqliteResult::exec()
{
    return run(true);
}

// Rewinds, binds if asked and takes the first step. That step is what carries out an INSERT or
// UPDATE, and it lets a failing statement be reported by exec() rather than by the first fetch.
bool EsqliteResult::run(bool bind)
{
    if (!m_stmt) {
        setLastError(QSqlError(QStringLiteral("Unable to execute statement"), QStringLiteral("not prepared"),
                               QSqlError::StatementError));
        return false;
    }
    sqlite3_reset(m_stmt);
    m_rowPending = false;
    m_done = false;
    setAt(QSql::BeforeFirstRow);
    setActive(false);
    if (bind && !bindAll())
        return false;

    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) {
        // The cursor is now on row 0 while at() still says before the first; step() settles this
        // without stepping again.
        m_rowPending = true;
    } else if (rc == SQLITE_DONE) {
        m_done = true;
    } else {
        // The error is read before the reset, while the handle still describes the failed step.
        setLastError(makeError(QStringLiteral("Unable to execute statement"), db(), QSqlError::StatementError));
        sqlite3_reset(m_stmt);
        return false;
    }
    // Column count, not row count, tells a query: a SELECT that finds nothing is still one, an
    // ordinary INSERT has 0 columns.
    setSelect(sqlite3_column_count(m_stmt) > 0);
    setActive(true);
    return true;
}

// Moves to the next row and gives it the index passed in. The row exec() left pending is used up
// first; without that, the first row would be lost.
bool EsqliteResult::step(int nextIndex)
{
    if (m_rowPending) {
        m_rowPending = false;
        setAt(nextIndex);
        return true;
    }
    if (m_done)
        return false;
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) {
        setAt(nextIndex);
        return true;
    }
    // An error ends the rows just as their natural end does. Callers see false in both cases and
    // tell them apart by the last error.
    m_done = true;
    if (rc != SQLITE_DONE)
        setLastError(makeError(QStringLiteral("Unable to fetch row"), db(), QSqlError::StatementError));
    return false;
}

bool EsqliteResult::fetchNext()
{
    if (!m_stmt || !isSelect())
        return false;
    // at() is negative before the first row and after the last. In the latter case m_done is set,
    // so step() refuses and index 0 is not given out again.
    const int next = at() < 0 ? 0 : at() + 1;
    if (step(next))
        return true;
    setAt(QSql::AfterLastRow);
    return false;
}

// Forward moves step row by row; a backward move runs the query again. From row 5, fetch(2) resets
// the statement and steps over rows 0, 1 and 2, so its cost grows with the index, and the rerun
// may see data changed since.
bool EsqliteResult::fetch(int i)
{
    if (!m_stmt || !isSelect() || i < 0)
        return false;
    if (i == at())
        return true;
    if (at() == QSql::AfterLastRow || (at() >= 0 && i < at())) {
        // Going back: run the statement again from its start (bindings stay).
        sqlite3_reset(m_stmt);
        m_done = false;
        m_rowPending = false;
        setAt(QSql::BeforeFirstRow);
    }
    while (at() < i) {
        if (!fetchNext())
            return false;
    }
    return true;
}

// The number of rows is unknown until they have been walked, so the query runs to its end and then
// again: with three rows the loop notes 0, 1 and 2, and fetch(2) starts over to stand on the last.
bool EsqliteResult::fetchLast()
{
    if (!m_stmt || !isSelect())
        return false;
    int last = at();
    while (fetchNext())
        last = at();
    if (last < 0)
        return false;
    return fetch(last);
}

QVariant EsqliteResult::data(int i)
{
    if (!m_stmt || at() < 0 || i < 0 || i >= sqlite3_column_count(m_stmt))
        return QVariant();
    // SQLite types each value, not the column, so the stored type decides the variant, not the
    // declaration. The type is asked before the value is read, because reading may convert it.
    switch (sqlite3_column_type(m_stmt, i)) {
    case SQLITE_INTEGER:
        return QVariant(qlonglong(sqlite3_column_int64(m_stmt, i)));
    case SQLITE_FLOAT:
        return QVariant(sqlite3_column_double(m_stmt, i));
    case SQLITE_BLOB: {
        const void *bytes = sqlite3_column_blob(m_stmt, i);
        return QVariant(QByteArray(static_cast<const char *>(bytes), sqlite3_column_bytes(m_stmt, i)));
    }
    case SQLITE_NULL:
        // A NULL has no type of its own; the null variant takes the declared one, so an INTEGER
        // column still answers with a LongLong variant.
        return QVariant(declaredType(sqlite3_column_decltype(m_stmt, i)));
    default: {
        // The text is fetched before its length, so that the byte count is that of the UTF-8 form.
        const char *text = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, i));
        return QVariant(QString::fromUtf8(text, sqlite3_column_bytes(m_stmt, i)));
    }
    }
}

bool EsqliteResult::isNull(int i)
{
    if (!m_stmt || at() < 0 || i < 0 || i >= sqlite3_column_count(m_stmt))
        return true;
    return sqlite3_column_type(m_stmt, i) == SQLITE_NULL;
}

// The counter belongs to the connection, not to this statement, so it has to be read before
// another write runs on the same connection.
int EsqliteResult::numRowsAffected()
{
    sqlite3 *handle = db();
    return handle ? sqlite3_changes(handle) : -1;
}

// Describes the result's columns, and is empty until a query has run. A computed column has
// neither a table nor a declared type: it gets an empty table name and String.
QSqlRecord EsqliteResult::record() const
{
    QSqlRecord fields;
    if (!m_stmt || !isSelect())
        return fields;
    const int count = sqlite3_column_count(m_stmt);
    for (int i = 0; i < count; ++i) {
        const QString name = QString::fromUtf8(sqlite3_column_name(m_stmt, i));
        const char *table = sqlite3_column_table_name(m_stmt, i);
        fields.append(QSqlField(name, declaredType(sqlite3_column_decltype(m_stmt, i)),
                                table ? QString::fromUtf8(table) : QString()));
    }
    return fields;
}

// Like the change count this is kept per connection: a later insert by another query on it
// replaces the value.
QVariant EsqliteResult::lastInsertId() const
{
    sqlite3 *handle = db();
    if (!handle)
        return QVariant();
    return QVariant(qlonglong(sqlite3_last_insert_rowid(handle)));
}

// Resetting releases the read lock while the statement stays prepared. With m_done set, no further
// row comes until the statement is run again.
void EsqliteResult::detachFromResultSet()
{
    if (m_stmt)
        sqlite3_reset(m_stmt);
    m_rowPending = false;
    m_done = true;
}

} // namespace

namespace Esqlite {

void registerDriver()
{
    static std::once_flag once;
    // Threads arriving together wait until the first has registered the driver, so the name is
    // known when the call returns. The SQL module takes ownership of the creator object.
    std::call_once(once, [] {
        if (!QSqlDatabase::drivers().contains(driverName()))
            QSqlDatabase::registerSqlDriver(driverName(), new QSqlDriverCreator<EsqliteDriver>);
    });
}

qint64 forEachField(const QSqlDatabase &db, const QString &sql,
                    const std::function<void(const char *text, int length)> &callback)
{
    // A connection of another driver gives null here and is refused, where a static cast would
    // misread its object.
    const auto *driver = dynamic_cast<const EsqliteDriver *>(db.driver());
    if (!driver || !driver->db())
        return -1;
    sqlite3_stmt *stmt = nullptr;
    const QByteArray utf8 = sql.toUtf8();
    if (sqlite3_prepare_v2(driver->db(), utf8.constData(), utf8.size(), &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return -1;
    }
    // Counts fields, not rows: 1000 rows of 2 columns give 2000.
    qint64 fields = 0;
    const int columns = sqlite3_column_count(stmt);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        for (int i = 0; i < columns; ++i) {
            const char *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, i));
            // NULL and empty text look alike to the callback, both with length 0. The pointer is
            // good only during the call, as the next step reuses the memory.
            callback(text ? text : "", text ? sqlite3_column_bytes(stmt, i) : 0);
            ++fields;
        }
    }
    sqlite3_finalize(stmt);
    // A failure midway returns -1 although the callback has already received the rows before it,
    // so the caller must discard what it gathered.
    return rc == SQLITE_DONE ? fields : -1;
}

// Binds, steps and resets one prepared statement per row. The error pointer is written without a
// check, so it must not be null. No transaction is begun here; the caller's decides how much a
// failure undoes.
qint64 writeRows(const QSqlDatabase &db, const QString &sql, const std::function<bool(Text *fields)> &next,
                 QString *error)
{
    const auto *driver = dynamic_cast<const EsqliteDriver *>(db.driver());
    if (!driver || !driver->db()) {
        *error = QStringLiteral("the connection is not an open ESQLITE one");
        return -1;
    }
    sqlite3 *handle = driver->db();
    sqlite3_stmt *stmt = nullptr;
    const QByteArray utf8 = sql.toUtf8();
    if (sqlite3_prepare_v2(handle, utf8.constData(), utf8.size(), &stmt, nullptr) != SQLITE_OK || !stmt) {
        *error = QString::fromUtf8(sqlite3_errmsg(handle));
        sqlite3_finalize(stmt);
        return -1;
    }
    const int count = sqlite3_bind_parameter_count(stmt);
    // The same array serves each row, so next() must set every placeholder's field anew, also for
    // NULL, or a pointer from the row before is bound again. At least one element exists even for
    // a statement without placeholders.
    std::vector<Text> fields(size_t(qMax(count, 1)));
    qint64 rows = 0;
    // SQLITE_DONE stands for "no failure so far", which also makes an empty input return 0 rows
    // rather than -1.
    int rc = SQLITE_DONE;
    while (next(fields.data())) {
        for (int i = 0; i < count && rc == SQLITE_DONE; ++i) {
            const Text &field = fields[size_t(i)];
            // SQLITE_STATIC copies nothing: SQLite reads the caller's bytes during the step below,
            // so they must hold until next() is called again.
            const int bound = field.data ? sqlite3_bind_text(stmt, i + 1, field.data, field.size, SQLITE_STATIC)
                                         : sqlite3_bind_null(stmt, i + 1);
            rc = bound == SQLITE_OK ? SQLITE_DONE : bound;
        }
        if (rc == SQLITE_DONE)
            rc = sqlite3_step(stmt);
        // A statement that returns rows gives SQLITE_ROW here and counts as failed. The failing
        // row is not included in the count.
        if (rc != SQLITE_DONE)
            break;
        sqlite3_reset(stmt);
        ++rows;
    }
    if (rc != SQLITE_DONE)
        *error = QString::fromUtf8(sqlite3_errmsg(handle));
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE ? rows : -1;
}

namespace {

// The statement kept prepared on the handle for this text, prepared now the first time.
sqlite3_stmt *keptStatement(Handle *handle, const QString &sql)
{
    const QByteArray utf8 = sql.toUtf8();
    // The exact text is the key, so a query with values written into it would add a statement for
    // each value; placeholders let one statement serve them all.
    sqlite3_stmt *stmt = handle->statements.value(utf8);
    if (stmt)
        return stmt;
    if (sqlite3_prepare_v2(handle->db, utf8.constData(), utf8.size(), &stmt, nullptr) != SQLITE_OK || !stmt) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    // The handle keeps the statement for later calls, so callers reset it but must not finalize
    // it.
    handle->statements.insert(utf8, stmt);
    handle->kept.insert(stmt);
    return stmt;
}

} // namespace

// Steps a kept statement through its rows. The callback must not pass the same text to
// forEachRow() or firstText() on this connection: it would get this very statement and reset it in
// the middle of the loop.
qint64 forEachRow(const QSqlDatabase &db, const QString &sql, const QStringList &values,
                  const std::function<void(const Text *fields, int count)> &callback)
{
    const auto *driver = dynamic_cast<const EsqliteDriver *>(db.driver());
    Handle *handle = driver ? driver->sqliteHandle() : nullptr;
    sqlite3_stmt *stmt = handle ? keptStatement(handle, sql) : nullptr;
    if (!stmt || sqlite3_bind_parameter_count(stmt) != values.size())
        return -1;
    bool bound = true;
    for (int i = 0; i < values.size() && bound; ++i) {
        const QString &value = values.at(i);
        if (value.isNull()) {
            bound = sqlite3_bind_null(stmt, i + 1) == SQLITE_OK;
        } else {
            const QByteArray utf8 = value.toUtf8();
            bound = sqlite3_bind_text(stmt, i + 1, utf8.constData(), utf8.size(), SQLITE_TRANSIENT) == SQLITE_OK;
        }
    }
    qint64 rows = 0;
    // Stays an error when binding failed, so that path still runs the clean-up below and returns
    // -1.
    int rc = SQLITE_ERROR;
    if (bound) {
        const int columns = sqlite3_column_count(stmt);
        std::vector<Text> fields(size_t(qMax(columns, 1)));
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            for (int i = 0; i < columns; ++i) {
                // A NULL leaves data null, while empty text has a pointer and size 0. The pointers
                // hold until the callback returns; a caller that needs the text longer must copy
                // it.
                fields[size_t(i)].data = reinterpret_cast<const char *>(sqlite3_column_text(stmt, i));
                fields[size_t(i)].size = sqlite3_column_bytes(stmt, i);
            }
            callback(fields.data(), columns);
            ++rows;
        }
    }
    // Ends the read at once: the statement stays prepared but holds nothing.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return rc == SQLITE_DONE ? rows : -1;
}

QString firstText(const QSqlDatabase &db, const QString &sql, const QStringList &values, bool *ok)
{
    // Set before the checks, so that the early returns report failure.
    if (ok)
        *ok = false;
    const auto *driver = dynamic_cast<const EsqliteDriver *>(db.driver());
    Handle *handle = driver ? driver->sqliteHandle() : nullptr;
    if (!handle)
        return QString();
    sqlite3_stmt *stmt = keptStatement(handle, sql);
    if (!stmt || sqlite3_bind_parameter_count(stmt) != values.size())
        return QString();
    // Unlike in forEachRow(), a null string is bound here as empty text, not as NULL.
    for (int i = 0; i < values.size(); ++i) {
        const QByteArray value = values.at(i).toUtf8();
        sqlite3_bind_text(stmt, i + 1, value.constData(), value.size(), SQLITE_TRANSIENT);
    }
    QString text;
    // One step is enough, as further rows are not wanted. The code is kept because it is needed
    // after the reset.
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        if (const char *field = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)))
            text = QString::fromUtf8(field, sqlite3_column_bytes(stmt, 0));
    }
    // Ends the read at once: the statement stays prepared but holds nothing.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    // No row and a NULL field both count as success and return an empty string; the caller cannot
    // tell these two apart.
    if (ok)
        *ok = rc == SQLITE_ROW || rc == SQLITE_DONE;
    return text;
}

} // namespace Esqlite
