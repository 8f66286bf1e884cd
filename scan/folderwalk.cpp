#include "folderwalk.h"

#include <QDir>
#include <QFile>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// The extensions of the name filters, without "*".
const char *const kExtensions[] = {".exe", ".dll", ".vbs", ".bat", ".jar", ".js",
                                   ".docx", ".xlsx", ".doc", ".xls", ".tmp", ".bin"};

char asciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

} // namespace

struct FolderWalk::Level
{
    DIR *dir = nullptr;
    QByteArray nativePath;
    QString path;
    ~Level()
    {
        if (dir)
            ::closedir(dir);
    }
};

const QStringList &FolderWalk::nameFilters()
{
    static const QStringList filters = {
        QStringLiteral("*.exe"), QStringLiteral("*.dll"), QStringLiteral("*.vbs"), QStringLiteral("*.bat"),
        QStringLiteral("*.jar"), QStringLiteral("*.js"), QStringLiteral("*.docx"), QStringLiteral("*.xlsx"),
        QStringLiteral("*.doc"), QStringLiteral("*.xls"), QStringLiteral("*.tmp"), QStringLiteral("*.bin")};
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
    push(QFile::encodeName(start), start);
}

FolderWalk::~FolderWalk() = default;

void FolderWalk::push(const QByteArray &nativePath, const QString &path)
{
    DIR *dir = ::opendir(nativePath.constData());
    if (!dir)
        return;
    auto level = std::make_unique<Level>();
    level->dir = dir;
    level->nativePath = nativePath;
    level->path = path;
    m_stack.push_back(std::move(level));
}

bool FolderWalk::advance()
{
    while (!m_stack.empty()) {
        Level *top = m_stack.back().get();
        const dirent *e = ::readdir(top->dir);
        if (!e) {
            m_stack.pop_back();
            continue;
        }
        const char *name = e->d_name;
        if (name[0] == '.')
            continue;  // hidden, and the two dot entries

        unsigned char type = e->d_type;
        struct stat st;
        if (type == DT_UNKNOWN) {
            if (::fstatat(::dirfd(top->dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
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
        case DT_LNK:
            if (::fstatat(::dirfd(top->dir), name, &st, 0) != 0)
                continue;  // dangling
            if (S_ISDIR(st.st_mode))
                isDir = true;
            else if (!S_ISREG(st.st_mode))
                continue;
            break;
        default:
            continue;  // pipe, socket, device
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
        const QString childPath = rootIsSlash ? QString(top->path + childName) : QString(top->path + QLatin1Char('/') + childName);

        if (matches) {
            m_next.name = childName;
            m_next.path = childPath;
            m_next.folder = top->path;
            m_next.nativePath = childNative;
            m_next.isDir = isDir;
        }
        // Entered right away, as a recursive iterator does: the next entries come from it.
        if (enter && !m_pruned.contains(childNative))
            push(childNative, childPath);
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
