#pragma once

#include "platform/filehandle.h"

#include <QString>

#include <functional>
#include <memory>
#include <vector>

// Deletes the file named by a threat row, but only while it still is that threat. A row
// outlives its file: by the time the user presses "Delete" the path may hold a clean file
// saved later under the same name, or a symbolic link planted to aim the deletion at another
// file. So the file is opened without following links, digested, and unlinked only if the
// digest is still a signature and the name still refers to the file that was digested.
// Every folder on the way is entered without following links either, and the unlink is made
// relative to the folder that was checked, so swapping a folder for a link cannot redirect it.
// Nothing is lost: the content judged goes into the quarantine first, and the file is
// unlinked only once it is kept there.
namespace Quarantine {
class Store;
}

namespace SafeDelete {

enum class Outcome {
    Deleted,
    Missing, // nothing of that name (any more)
    LinkInPath, // the file itself or one of its folders is a symbolic link
    NotRegularFile, // a folder, pipe, socket or device
    NotAThreat, // its content no longer matches a signature
    Replaced, // the name changed hands, or the content changed, while it was checked
    Failed, // could not be read or unlinked
    NotKept, // the quarantine could not keep it (full disk, over its limits): left in place
};

// Told the digest (32 lowercase hexadecimal characters) of the file's content; answers
// whether that content is a threat.
using ThreatTest = std::function<bool(const QString &digest)>;
// Asked when the digest is no threat: whether the opened file of that size holds one (an
// archive whose member was found, recorded as the archive). It may read the file at any
// offset; its position is not relied on.
using ContentTest = std::function<bool(Platform::FileHandle file, qint64 size)>;

// The path is a file name as Platform::nameFromBytes gives it: the exact bytes are deleted.
// The file is kept in the store under threatName before it is unlinked; *notKept (when
// given) says why a NotKept file could not be.
Outcome deleteThreat(const QString &path, const ThreatTest &isThreat, Quarantine::Store &store,
                     const QString &threatName, QString *notKept = nullptr);
Outcome deleteThreat(const QByteArray &nativePath, const ThreatTest &isThreat, Quarantine::Store &store,
                     const QString &threatName, QString *notKept = nullptr);

// Where a threat found through a path really lies: every symbolic link on the way resolved,
// as an absolute path without "." or "..". A row records this, not the path the scan went
// through, so that its deletion (which follows no link) reaches the file, while a link
// planted after the scan still cannot redirect it. A path that cannot be resolved (gone
// already) is given back unchanged.
QString realLocation(const QString &path);

// Many deletions in a row ("Delete All", a scan that quarantines): each file is judged and
// kept as deleteThreat does, but the quarantine is flushed to disk once for up to
// kFlushEvery files, and their names are unlinked only after that flush. Files are judged
// and kept by up to kWorkers threads at once, so isThreat must be safe to call from any
// thread (the caller waits in finish() meanwhile, or goes on adding). done() tells each
// file's outcome on the caller's thread, in the order of add(), from add() when a batch
// fills or at the latest from finish() or the destructor.
class Batch
{
public:
    using Done = std::function<void(Outcome outcome, const QString &notKept)>;
    static constexpr int kFlushEvery = 256;
    static constexpr int kWorkers = 4;

    Batch(Quarantine::Store &store, ThreatTest isThreat, ContentTest holdsThreat = ContentTest());
    ~Batch();
    Batch(const Batch &) = delete;
    Batch &operator=(const Batch &) = delete;

    void add(const QByteArray &nativePath, const QString &threatName, const Done &done);
    void finish();

private:
    struct Entry;
    struct Workers;
    void work();

    Quarantine::Store &m_store;
    ThreatTest m_isThreat;
    ContentTest m_holdsThreat;
    std::vector<std::unique_ptr<Entry>> m_pending;
    std::unique_ptr<Workers> m_workers;
};

const char *describe(Outcome outcome);

} // namespace SafeDelete
