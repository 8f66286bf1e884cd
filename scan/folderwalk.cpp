// POSIX on purpose: openat(O_NOFOLLOW) keeps the walk in the tree when a folder turns link.
#include "folderwalk.h"

#include "filedigest_unix_p.h"

#include "platform/filestatus_unix_p.h"
#include "platform/nativename.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The scanned extensions, the one list: nameFilters() and matchesFilters() both read it.
// The archives a person downloads close it; their members are judged too (ArchiveScan).
const char *const kExtensions[] = {".exe", ".dll", ".vbs", ".bat", ".jar", ".js",  ".docx",   ".xlsx", ".doc",
                                   ".xls", ".tmp", ".bin", ".zip", ".7z",  ".rar", ".tar.gz", ".tgz"};

char asciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

} // namespace

struct FolderWalk::Level
{
    DIR *dir = nullptr; // the open listing, while entries are read from it
    int fd = -1; // the folder's descriptor: the listing's, or opened again
    bool drained = false; // the listing was closed; the entries left are in pending
    std::vector<std::pair<QByteArray, unsigned char>> pending;
    std::size_t nextPending = 0;
    QByteArray name; // its name in its parent (the root: its whole path)
    QByteArray nativePath;
    QString path;
    Platform::FileId id; // what it was when entered: a folder reopened must still be it
    ~Level()
    {
        if (dir)
            ::closedir(dir);
        else if (fd >= 0)
            ::close(fd);
    }
};

const QStringList &FolderWalk::nameFilters()
{
    static const QStringList filters = [] {
        QStringList list;
        for (const char *extension : kExtensions)
            list << QLatin1Char('*') + QLatin1String(extension);
        return list;
    }();
    return filters;
}

bool FolderWalk::matchesFilters(const QString &name)
{
    for (const char *extension : kExtensions) {
        if (name.endsWith(QLatin1String(extension), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

bool FolderWalk::matchesFilters(const char *name, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        // Letter case beyond ASCII folds by the text rules (a few letters fold onto ASCII ones).
        if (static_cast<unsigned char>(name[i]) >= 0x80)
            return matchesFilters(QString::fromUtf8(name, int(length)));
    }
    for (const char *extension : kExtensions) {
        const size_t extLength = std::strlen(extension);
        if (length < extLength)
            continue;
        const char *tail = name + (length - extLength);
        size_t k = 0;
        while (k < extLength && asciiLower(tail[k]) == extension[k])
            ++k;
        if (k == extLength)
            return true;
    }
    return false;
}

FolderWalk::FolderWalk(const QString &root, const QStringList &pruned, bool enterRoot)
{
    if (!enterRoot)
        return;
    const QString start = QDir::cleanPath(QDir(root).absolutePath());
    for (const QString &folder : pruned)
        m_pruned.insert(QFile::encodeName(QDir::cleanPath(folder)));
    // The root keeps its own bytes, also where they are not UTF-8 (platform/nativename.h).
    const QByteArray native = Platform::nameToBytes(start);
    push(native, native, start);
}

FolderWalk::~FolderWalk() = default;

void FolderWalk::fail(const QByteArray &nativePath, const QString &path, int error)
{
    // Gone, or no longer a folder of its own: nothing was there to walk.
    if (error == ENOENT || error == ELOOP || error == ENOTDIR)
        return;
    m_failures.append(Failure {path, nativePath, error});
}

void FolderWalk::fail(const Level &level, int error)
{
    fail(level.nativePath, level.path, error);
}

// Frees a descriptor: the open folder highest up other than `keep` reads the rest of its
// listing into memory and closes. The deepest folders stay open, so a walk down a chain
// costs nothing more, and one back up reopens each folder once.
void FolderWalk::closeOneBesides(std::size_t keep)
{
    for (std::size_t i = 0; i < m_stack.size(); ++i) {
        Level *level = m_stack[i].get();
        if (i == keep || level->fd < 0)
            continue;
        if (level->dir) {
            while (const dirent *e = ::readdir(level->dir)) {
                if (e->d_name[0] != '.')
                    level->pending.emplace_back(QByteArray(e->d_name), e->d_type);
            }
            ::closedir(level->dir);
            level->dir = nullptr;
            level->drained = true;
        } else {
            ::close(level->fd);
        }
        level->fd = -1;
        --m_open;
        return;
    }
}

void FolderWalk::push(const QByteArray &name, const QByteArray &nativePath, const QString &path)
{
    const int parent = m_stack.empty() ? -1 : m_stack.back()->fd;
    // The root is taken as given (it may be reached through a link); below it, a folder
    // is entered only as itself.
    const int fd = parent < 0 ? FileDigest::openNative(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                              : ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        fail(nativePath, path, errno);
        return;
    }
    const Platform::FileStatus status = Platform::Unix::statusOfDescriptor(fd);
    DIR *dir = status.ok ? ::fdopendir(fd) : nullptr;
    if (!dir) {
        const int error = status.ok ? errno : status.errorCode;
        ::close(fd);
        fail(nativePath, path, error);
        return;
    }
    auto level = std::make_unique<Level>();
    level->dir = dir;
    level->fd = fd;
    level->name = name;
    level->nativePath = nativePath;
    level->path = path;
    level->id = status.id;
    m_stack.push_back(std::move(level));
    ++m_open;
    while (m_open > kMaxOpenFolders)
        closeOneBesides(m_stack.size() - 1);
}

bool FolderWalk::reopen(std::size_t index)
{
    std::size_t from = index;
    while (from > 0 && m_stack[from - 1]->fd < 0)
        --from;
    for (std::size_t i = from; i <= index; ++i) {
        Level *level = m_stack[i].get();
        const int fd = i == 0
            ? FileDigest::openNative(level->name, O_RDONLY | O_DIRECTORY | O_CLOEXEC)
            : ::openat(m_stack[i - 1]->fd, level->name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Replaced while it was closed, what lies there now was never listed: the walk
        // leaves it, and whatever was still to come below it.
        const Platform::FileStatus status = fd < 0 ? Platform::FileStatus() : Platform::Unix::statusOfDescriptor(fd);
        if (!status.ok || status.id != level->id) {
            if (fd < 0)
                fail(*level, errno);
            else
                ::close(fd);
            m_stack.erase(m_stack.begin() + std::ptrdiff_t(i), m_stack.end());
            return false;
        }
        level->fd = fd;
        ++m_open;
        while (m_open > kMaxOpenFolders)
            closeOneBesides(i);
    }
    return true;
}

bool FolderWalk::advance()
{
    while (!m_stack.empty()) {
        Level *top = m_stack.back().get();
        if (top->fd < 0 && !reopen(m_stack.size() - 1))
            continue;
        const char *name = nullptr;
        unsigned char type = DT_UNKNOWN;
        if (top->drained) {
            if (top->nextPending < top->pending.size()) {
                const auto &pending = top->pending[top->nextPending++];
                name = pending.first.constData();
                type = pending.second;
            }
        } else if (const dirent *e = ::readdir(top->dir)) {
            name = e->d_name;
            type = e->d_type;
        }
        if (!name) {
            if (top->fd >= 0)
                --m_open;
            m_stack.pop_back();
            continue;
        }
        if (name[0] == '.')
            continue; // hidden, and the two dot entries

        const int dirFd = top->fd;
        if (type == DT_UNKNOWN) {
            const Platform::FileStatus entry = Platform::Unix::statusAt(dirFd, name, Platform::Links::NoFollow);
            if (!entry.ok)
                continue;
            type = entry.isFolder() ? DT_DIR : entry.isRegular() ? DT_REG : entry.isLink() ? DT_LNK : DT_UNKNOWN;
        }
        bool isDir = false;
        bool enter = false;
        switch (type) {
        case DT_DIR:
            isDir = true;
            enter = true;
            break;
        case DT_REG:
            break;
        case DT_LNK: {
            const Platform::FileStatus target = Platform::Unix::statusAt(dirFd, name, Platform::Links::Follow);
            if (!target.ok)
                continue; // dangling
            if (target.isFolder())
                isDir = true;
            else if (!target.isRegular())
                continue;
            break;
        }
        default:
            continue; // pipe, socket, device
        }

        const size_t length = std::strlen(name);
        const bool matches = matchesFilters(name, length);
        if (!matches && !enter)
            continue;

        const bool rootIsSlash = top->nativePath.endsWith('/');
        QByteArray childNative = top->nativePath;
        if (!rootIsSlash)
            childNative += '/';
        childNative.append(name, int(length));
        const QString childName = QFile::decodeName(QByteArray::fromRawData(name, int(length)));
        const QString childPath
            = rootIsSlash ? QString(top->path + childName) : QString(top->path + QLatin1Char('/') + childName);

        if (matches) {
            m_next.name = childName;
            m_next.path = childPath;
            m_next.folder = top->path;
            m_next.nativePath = childNative;
            m_next.isDir = isDir;
            m_next.regular = type == DT_REG;
        }
        // Entered right away, as a recursive iterator does: the next entries come from it.
        if (enter && !m_pruned.contains(childNative))
            push(QByteArray(name, int(length)), childNative, childPath);
        if (matches)
            return true;
    }
    return false;
}

bool FolderWalk::hasNext()
{
    if (!m_hasNext)
        m_hasNext = advance();
    return m_hasNext;
}

FolderWalk::Entry FolderWalk::next()
{
    if (!hasNext())
        return Entry();
    m_hasNext = false;
    return std::move(m_next);
}
