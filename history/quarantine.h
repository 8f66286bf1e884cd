#pragma once

#include "platform/filehandle.h"
#include "platform/status.h"

#include <QByteArray>
#include <QDateTime>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <memory>
#include <mutex>

// The per-user quarantine: every file the program removes is kept here first, so that a
// false positive or a stick's installer can be put back. It lives in the application folder
// as quarantine/ (mode 0700) with the key quarantine.key (0600) beside it. An item is two
// files: ID.bin, the content enciphered with AES-256-GCM under that key and a nonce of its
// own (nothing in it can be run, opened by mistake or matched by a scanner), and ID.rec, its
// record. The content is written, read back and flushed first; the record comes next, in
// one step (written unnamed, then named): an item exists once its record does, and a crash
// at any moment leaves either no item or a whole one (at most a content file without its
// record, which no listing shows and a purge removes once old). A record or content file
// found damaged is reported and passed over.
namespace Quarantine {

struct Limits
{
    qint64 fileLimit = 0; // a larger file is not kept
    qint64 totalLimit = 0; // the oldest items beyond it are deleted for good
    int maxAgeDays = 0; // older items are deleted for good at start-up

    // The installation's limits (brevald.conf in the application folder, or the defaults).
    static Limits configured(const QString &appLocation);
};

struct Item
{
    QString id;
    QByteArray path; // the original path's exact bytes
    qint64 size = 0;
    quint32 mode = 0; // permission bits (07777)
    quint32 uid = 0;
    quint32 gid = 0;
    qint64 mtimeSec = 0;
    qint64 mtimeNsec = 0;
    QString md5; // 32 lowercase hexadecimal characters
    QString threat; // the threat's name, or the cleaning that removed the file
    QDateTime quarantined; // UTC
};

// The one text form of a record (ID.rec), and its reader: fields it does not know are
// passed over, a missing, repeated or malformed field makes the whole record damaged.
QByteArray recordText(const Item &item);
bool parseRecord(const QByteArray &text, Item *item, QString *error = nullptr);

struct Listing : Platform::Status
{
    QVector<Item> items; // oldest first
    QStringList damaged; // one message per record or content file passed over
};

struct Kept : Platform::Status
{
    QString id;
    bool tooLarge = false; // over the per-file limit (left where it is on purpose)
    bool refused = false; // read whole, but its digest was not accepted: nothing kept
};

// What goes with a file into the store.
struct Origin
{
    QByteArray path; // where it lies, exact bytes
    QString threat; // the threat's name or the cleaning's
};

class Store
{
public:
    Store(const QString &appLocation, const Limits &limits);
    explicit Store(const QString &appLocation); // with the configured limits
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    static QString folderIn(const QString &appLocation);
    static QString keyFileIn(const QString &appLocation);

    const Limits &limits() const { return m_limits; }

    // Makes the store and its key when they do not exist yet (the first item does too);
    // reading, restoring and purging a store that was never made leave it unmade.
    bool prepare(QString *error = nullptr) { return ensureOpen(error); }

    // Keeps the content of an open regular file (read from its start up to the size it has
    // now): enciphered, written, flushed to disk and read back; ok only when what was stored
    // deciphers to the bytes that were read. *md5 (when given) gets the digest of what was
    // read, so the caller can tell that it kept the content it judged. Then the oldest items
    // beyond the total are deleted for good. The file itself is left alone.
    // accept (when given) is told that digest before anything is kept: false keeps nothing
    // (Kept::refused), so a caller can judge the very bytes kept without reading them twice.
    using Accept = std::function<bool(const QString &md5)>;
    Kept keepOpenFile(Platform::FileHandle file, const Origin &origin, QString *md5 = nullptr,
                      const Accept &accept = Accept());

    // The whole removal of a user's file for a cleaning: the path is opened without following
    // any link (on the way or at its end), kept, and unlinked from the folder that was
    // checked only while the name still refers to the file read and its content is
    // unchanged. A file that cannot be kept stays where it is; error says why.
    Kept moveIn(const Origin &origin);
    // The same for the entry name of an open folder that was reached safely already (a
    // volume's walk); origin.path only records where it was.
    Kept moveInAt(Platform::FileHandle folder, const QByteArray &name, const Origin &origin);

    Listing list() const;

    // Puts an item back: at its original path, or under its original name in toFolder. Never
    // over an existing file and never through a symbolic link on the way; the content is
    // checked against the recorded MD5 before the item leaves the store. Mode and
    // modification time are set, and the owner where the user may set it. *restoredTo gets
    // where it went.
    bool restore(const QString &id, const QString &toFolder = QString(), QString *restoredTo = nullptr,
                 QString *error = nullptr);
    // Deletes an item for good.
    bool remove(const QString &id, QString *error = nullptr);
    // Deletes for good every item quarantined before the given number of days ago; returns
    // how many.
    int purgeOlderThan(int days, QString *error = nullptr);

    // keepOpenFile, remove and flush may be called from several threads at once; the rest
    // is for one thread at a time.
    //
    // Many files in a row (a "Delete All", a scan that quarantines): items are written
    // without a flush each, and flush() puts all of them on the disk at once. A caller in
    // this mode removes a file only after flush() succeeded.
    void setDeferredFlush(bool deferred) { m_deferFlush = deferred; }
    bool flush(QString *error = nullptr);

    // The deciphered content of an item, checked against its record (for tests and tools
    // that look into an item without restoring it); empty with *error on failure.
    QByteArray content(const QString &id, QString *error = nullptr) const;

private:
    class Folder;

    bool ensureOpen(QString *error) const;
    bool isUnmade() const;
    bool readItem(const QString &id, Item *item, QString *error) const;
    void enforceTotal(const QString &keep);

    QString m_appLocation;
    Limits m_limits;
    // keepOpenFile may run on several threads at once (a batch's workers): what they share
    // is taken under this lock, the reading, enciphering and writing of each file is not.
    mutable std::recursive_mutex m_lock;
    std::unique_ptr<Folder> m_folder; // the store's folder once opened (quarantine.cpp)
    mutable QByteArray m_key;
    bool m_deferFlush = false;
    bool m_unflushed = false;
    QSet<QString> m_unflushedIds; // kept since the last flush: the total spares them
    qint64 m_total = -1; // bytes kept, once counted
};

// How a size is spelt in the messages ("256 MiB").
QString sizeText(qint64 bytes);

} // namespace Quarantine
