#pragma once

// Private to the scanning engine: the ESQLITE driver's idle SQLite handles.

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QString>

#define SQLITE_HAS_CODEC 1
#include <sqlcipher/sqlite3.h>

#include <vector>

#include "platform/filestatus.h"

namespace Esqlite::Internal {

// Idle connections. Closing a connection hands its SQLite handle back here instead of
// closing it, and the next open of the same file under the same password and mode takes it
// again: no file open, no keying, no schema parse. It is still a fresh connection to the
// caller: a handle is reused only while the file is the same one (device, inode and salt
// unchanged), it holds no statement and no transaction, and SQLite itself re-reads
// whatever another connection or process changed in the file since. A file written anew or
// replaced (other inode, size or time of change) is opened afresh.

struct FileIdentity
{
    Platform::FileId id;
    qint64 size = 0;
    qint64 modifiedNs = 0;
    bool operator==(const FileIdentity &o) const { return id == o.id && size == o.size && modifiedNs == o.modifiedNs; }
};

// The identity of a regular file; false when the path names none.
bool identify(const QString &path, FileIdentity *identity);

// An SQLite handle with the statements the driver's own bulk and lookup calls keep
// prepared on it (they live as long as the handle).
struct Handle
{
    explicit Handle(sqlite3 *handle)
        : db(handle)
    { }
    ~Handle()
    {
        for (sqlite3_stmt *stmt : qAsConst(statements))
            sqlite3_finalize(stmt);
        sqlite3_close_v2(db);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;

    // True when no statement outside the kept ones exists: no query of a connection lives on.
    bool onlyKeptStatements() const
    {
        for (sqlite3_stmt *stmt = sqlite3_next_stmt(db, nullptr); stmt; stmt = sqlite3_next_stmt(db, stmt)) {
            if (!kept.contains(stmt))
                return false;
        }
        return true;
    }

    sqlite3 *db;
    QHash<QByteArray, sqlite3_stmt *> statements;
    QSet<sqlite3_stmt *> kept;
};

class HandlePool
{
public:
    static HandlePool &instance();
    ~HandlePool();

    // The idle handle of the slot, taken out of the pool, while the file is still the one it
    // was opened on; null otherwise.
    Handle *take(const QByteArray &slot, const FileIdentity &identity);
    // Keeps the handle for the next open of the slot; the pool owns it from now on.
    void give(Handle *handle, const QByteArray &slot, const FileIdentity &identity);

private:
    static constexpr size_t kMaxIdle = 8;
    struct Idle
    {
        Handle *handle;
        QByteArray slot;
        FileIdentity identity;
    };
    QMutex m_mutex;
    std::vector<Idle> m_idle;
};

// The pool's key for a connection: the file, the open mode and the password.
QByteArray poolSlot(const QString &path, int flags, const QByteArray &password);

} // namespace Esqlite::Internal
