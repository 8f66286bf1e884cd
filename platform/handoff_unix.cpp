#include "handoff.h"

#include "systempaths.h"
#include "registry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace HandOff {

namespace {

const QString kFlagValue = QStringLiteral("argv1");
const QString kPathValue = QStringLiteral("argv2");

// The store holds paths the user works on; nobody else has to read them. The file is made
// before the first value goes in, so it is never readable by others, not even for a moment;
// the rewrites of the store keep the mode of the file they replace.
void makePrivate(const QString &file)
{
    if (file.isEmpty())
        return;
    QDir().mkpath(QFileInfo(file).absolutePath());
    const QByteArray encoded = QFile::encodeName(file);
    const int fd = ::open(encoded.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    ::fchmod(fd, 0600);
    ::close(fd);
}

bool write(const QString &argv1, const QString &argv2)
{
    Platform::RegistryKey store(storeKey());
    makePrivate(store.filePath());
    // In this order: "argv1" is the one a reader looks at first.
    const bool flag = store.setValue(kFlagValue, argv1);
    const bool path = store.setValue(kPathValue, argv2);
    return flag && path;
}

} // namespace

QString storeKey()
{
    return QStringLiteral("HKEY_CURRENT_USER\\Software\\Veskar");
}

QString folderPath(const QString &argv2)
{
    if (argv2.isEmpty() || QFileInfo::exists(argv2))
        return argv2;
    return Platform::nativePath(argv2);
}

Request decide(const QString &argv1, const QString &argv2)
{
    Request request;
    if (argv1 == QLatin1String("-h")) {
        request.action = Action::Hide;
    } else if (argv1 == QLatin1String("-s")) {
        request.action = Action::JudgeFile;
        request.path = argv2;
    } else if (argv1 == QLatin1String("-d")) {
        request.action = Action::ScanFolder;
        request.path = folderPath(argv2);
    } else if (argv1 == QLatin1String("-q")) {
        request.action = Action::Quit;
    }
    return request;
}

bool store(const QString &argv1, const QString &argv2)
{
    QString path = argv2;
    if (argv1 == QLatin1String("-d"))
        path = folderPath(path);
    if ((argv1 == QLatin1String("-s") || argv1 == QLatin1String("-d")) && !path.isEmpty() && QDir::isRelativePath(path))
        path = QDir::cleanPath(QDir::current().absoluteFilePath(path));
    return write(argv1, path);
}

Values storedValues()
{
    const Platform::RegistryKey store(storeKey());
    Values values;
    values.present = store.contains(kFlagValue) || store.contains(kPathValue);
    values.argv1 = store.value(kFlagValue).toString();
    values.argv2 = store.value(kPathValue).toString();
    return values;
}

bool restore(const Values &values)
{
    if (values.present)
        return write(values.argv1, values.argv2);
    Platform::RegistryKey store(storeKey());
    const bool flag = store.remove(kFlagValue);
    const bool path = store.remove(kPathValue);
    return flag && path;
}

Request readStored()
{
    const Values values = storedValues();
    return decide(values.argv1, values.argv2);
}

Request takeStored()
{
    const Values values = storedValues();
    if (!values.argv1.isEmpty() || !values.argv2.isEmpty())
        write(QString(), QString());
    return decide(values.argv1, values.argv2);
}

} // namespace HandOff
