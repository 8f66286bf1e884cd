#include "versionfile.h"

#include "platform/atomicfile.h"
#include "platform/inifile.h"

#include <QDir>
#include <QFile>
#include <QSettings>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VersionFile {

namespace {

const QString kKey = QStringLiteral("T1/Version");
// A version file is a line or two; anything larger is not one.
constexpr qint64 kMaxBytes = 64 * 1024;

// The file's keys. Opened without waiting and read only when it is a regular file: a named
// pipe or a device in its place would block the start-up for ever.
QSettings::SettingsMap readKeys(const QString &appLocation)
{
    QSettings::SettingsMap map;
    const int fd = ::open(QFile::encodeName(path(appLocation)).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return map;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxBytes) {
        QByteArray content(int(st.st_size), Qt::Uninitialized);
        qint64 done = 0;
        while (done < content.size()) {
            const ssize_t n = ::read(fd, content.data() + done, size_t(content.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += n;
        }
        content.truncate(int(done));
        Platform::readIniData(content, map);
    }
    ::close(fd);
    return map;
}

} // namespace

QString path(const QString &appLocation)
{
    return QDir(appLocation).filePath(QStringLiteral("version.ini"));
}

QString read(const QString &appLocation)
{
    return readKeys(appLocation).value(kKey).toString();
}

bool write(const QString &appLocation, const QString &number)
{
    // The other keys stay, as the settings class would keep them; whatever is not a regular
    // file at the name is replaced.
    QSettings::SettingsMap map = readKeys(appLocation);
    map.insert(kKey, number);
    return Platform::writeFileAtomically(path(appLocation), Platform::writeIniData(map));
}

} // namespace VersionFile
