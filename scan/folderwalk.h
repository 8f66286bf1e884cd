#pragma once

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

// The walk of a folder scan: every entry below a folder whose name has one of the scanned
// extensions, in the order of a recursive directory iterator with those name filters and
// the default entry filter:
// - names are matched case-insensitively against "*.exe", "*.dll", ... (nameFilters());
// - hidden entries (names starting with ".") are neither returned nor entered;
// - every other subfolder is entered, whatever its name, depth first, right after it was
//   read; a folder whose name matches is also returned (and the caller passes it over);
// - symbolic links are returned like what they point to but never followed into;
// - pipes, sockets, devices and dangling links are never returned.
// Folders in the pruned set (the mount points of virtual file systems) are never entered;
// whether the starting folder itself may be walked is the caller's question.
//
// Reading a folder costs one directory read and no status call for the entries whose type
// the directory already tells; only returned entries are turned into text.
//
// Any depth and any path length: each folder is opened relative to its parent's descriptor,
// and at most kMaxOpenFolders are held open at once (a folder left open too high up has the
// rest of its entries read and is closed; it is opened again, relative to the nearest open
// folder above it, when the walk comes back to it, and only when it is still the same
// folder). A folder that could not be opened or reopened is listed in failures().
class FolderWalk
{
public:
    struct Entry
    {
        QString name; // file name
        QString path; // absolute path, "/" separators
        QString folder; // absolute path of the folder that directly holds it
        QByteArray nativePath; // the path as the file system spells it
        bool isDir = false;
        // The walk met a regular file itself, not a link to one (false when not known).
        bool regular = false;
    };

    // root: the folder to walk (an empty text is the current folder). pruned: absolute
    // folder paths never to enter. enterRoot false: an empty walk (the root may not be read).
    explicit FolderWalk(const QString &root, const QStringList &pruned = QStringList(), bool enterRoot = true);
    ~FolderWalk();
    FolderWalk(const FolderWalk &) = delete;
    FolderWalk &operator=(const FolderWalk &) = delete;

    bool hasNext();
    // The next entry; only valid after hasNext() returned true.
    Entry next();

    // A folder the walk could not enter, and the errno of the attempt. A folder that
    // vanished or became a link while the walk ran is not one.
    struct Failure
    {
        QString path;
        QByteArray nativePath;
        int error = 0;
    };
    const QList<Failure> &failures() const { return m_failures; }

    static constexpr int kMaxOpenFolders = 32;

    static const QStringList &nameFilters();
    static bool matchesFilters(const QString &name);
    // The same test on the name's bytes (UTF-8); non-ASCII names fall back to the text rule.
    static bool matchesFilters(const char *name, size_t length);

private:
    struct Level;
    void push(const QByteArray &name, const QByteArray &nativePath, const QString &path);
    bool reopen(std::size_t index);
    void closeOneBesides(std::size_t keep);
    void fail(const Level &level, int error);
    void fail(const QByteArray &nativePath, const QString &path, int error);
    bool advance();

    std::vector<std::unique_ptr<Level>> m_stack;
    QList<Failure> m_failures;
    int m_open = 0;
    QSet<QByteArray> m_pruned;
    Entry m_next;
    bool m_hasNext = false;
};
