#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <memory>

#include "platform/filehandle.h"

namespace Platform {

class AtomicFilePrivate;

// What a write does when the name it replaces is a symbolic link.
enum class LinkPolicy {
    // The link itself is replaced by the new file and whatever it pointed to is left alone:
    // a link planted in the place of one of the program's own files never redirects a write.
    ReplaceLink,
    // The file the link leads to is replaced and the link stays, for a system file that the
    // administrator may have made a link on purpose (the hosts file).
    WriteTarget,
};

// Replaces the whole content of a file. The new content is written to a temporary file in
// the same folder, flushed to disk (fsync), renamed over the old name in one step, and the
// folder is flushed too, so a full disk, a failed write, a crash or a power cut leaves the
// previous file whole (or no file, where there was none). The new file keeps the mode (and,
// for root, the owner) of the one it replaces. Temporary files that a crashed writer left in
// the folder are removed by the next write of the same file. On failure, *error (when
// given) says why and nothing was replaced.
bool writeFileAtomically(const QString &path, const QByteArray &content, QString *error = nullptr,
                         LinkPolicy links = LinkPolicy::ReplaceLink);

// Puts a file that was written whole under another name in the same folder (a database built
// in place, too large to be held in memory) in the place of path: flushed to disk, renamed
// over the old name in one step, the folder flushed too. The old file stays whole until the
// rename and no moment exists without a file under path. On failure, *error (when given)
// says why, and the written file is left where it is for the caller to remove.
bool moveIntoPlace(const QString &written, const QString &path, QString *error = nullptr);

// Removes the temporary files that crashed writers left in an open folder, whatever file
// they were for (see AtomicFile::setKeepLeftovers).
void removeLeftovers(FileHandle folder);

// The same as a device for content that arrives in pieces (a download): open(WriteOnly),
// write, then commit(); nothing is replaced unless commit() succeeds. Destroyed without a
// successful commit, it removes its temporary file.
class AtomicFile : public QIODevice
{
public:
    explicit AtomicFile(const QString &path, LinkPolicy links = LinkPolicy::ReplaceLink);
    ~AtomicFile() override;

    // Before open(): commit() then never replaces a file that is there (it fails with EEXIST),
    // so a file made once (a key, a restored file) cannot overwrite one that appeared meanwhile.
    void setCreateOnly(bool createOnly) { m_createOnly = createOnly; }
    // Before open(): the new file gets this mode instead of the default or the replaced one's.
    void setPermissions(unsigned mode) { m_mode = int(mode & 07777); }
    // Before open(): the file is made in this open folder (duplicated; the caller keeps its
    // own) and path only names it, so a folder reached without following links stays that one.
    void setFolder(FileHandle folder);
    // Before open(): commit() renames without flushing the file and its folder to disk, for
    // a writer that makes many files and flushes their file system once (syncfs) before it
    // relies on them. A crash of the writer still leaves either the old or the new file.
    void setDeferredFlush(bool deferred) { m_deferFlush = deferred; }
    // Before open(): leave the folder's leftover temporary files alone (the writer of many
    // files of names used once removes its own leftovers): a folder of thousands of files
    // is then not read for every file written.
    void setKeepLeftovers(bool keep) { m_keepLeftovers = keep; }
    // The temporary file while open, for its owner, mode and times to be set before commit().
    FileHandle handle() const;

    bool open(OpenMode mode) override;
    bool isSequential() const override { return true; }
    bool commit();
    void cancelWriting();

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    bool fail(const QString &what, int error);

    QString m_path;
    LinkPolicy m_links;
    bool m_failed = false;
    bool m_createOnly = false;
    bool m_deferFlush = false;
    bool m_keepLeftovers = false;
    int m_mode = -1;
    std::unique_ptr<AtomicFilePrivate> d; // the face's own state (atomicfile_unix.cpp)
};

} // namespace Platform
