/*
 * Gives a launch's two arguments their meaning, turns the resulting request into bytes and back,
 * and keeps the raw values in the registry. Flags are interpreted in decide alone: ofLaunch calls
 * it in the launch's process, readStored on values read back from the store. encode and decode
 * share one table of letters, so the two directions cannot drift apart. store and restore both
 * write through the same helper, which makes the file private before a value goes in.
 */
#include "handoff.h"

#include "nativename.h"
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
    // There is no O_TRUNC, so values already stored survive. O_NOFOLLOW makes the call fail on a
    // symbolic link, so the mode of the link's target is never changed. The 0600 here counts only
    // for a new file; fchmod sets it on one that exists.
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
    // Combined only here, so that "argv2" is written even when "argv1" failed.
    return flag && path;
}

} // namespace

QString storeKey()
{
    return QStringLiteral("HKEY_CURRENT_USER\\Software\\Veskar");
}

QString folderPath(const QString &argv2)
{
    struct stat st;
    // A relative path is looked up from the current working folder, so the answer depends on which
    // process asks.
    if (argv2.isEmpty() || ::stat(Platform::nameToBytes(argv2).constData(), &st) == 0)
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

// decide runs first, while the path is still as typed. From /home/u, "-d" with "docs\new" (no such
// name there) becomes "docs/new", then "/home/u/docs/new". An empty path stays empty instead of
// turning into the working folder.
Request ofLaunch(const QString &argv1, const QString &argv2)
{
    Request request = decide(argv1, argv2);
    if (!request.path.isEmpty() && QDir::isRelativePath(request.path))
        request.path = QDir::cleanPath(QDir::current().absoluteFilePath(request.path));
    return request;
}

namespace {

struct Letter
{
    Action action;
    char letter;
};
// Both processes must agree on these letters. An action without an entry would be sent without its
// letter.
constexpr Letter kLetters[] = {
    {Action::Hide, 'h'}, {Action::JudgeFile, 's'}, {Action::ScanFolder, 'd'}, {Action::Quit, 'q'}, {Action::Show, 'w'}};

} // namespace

QByteArray encode(const Request &request)
{
    QByteArray message;
    for (const Letter &letter : kLetters) {
        if (letter.action == request.action)
            message.append(letter.letter);
    }
    // JudgeFile with "/tmp/a" is sent as "s/tmp/a", Hide as just "h".
    if (request.action == Action::JudgeFile || request.action == Action::ScanFolder)
        message.append(Platform::nameToBytes(request.path));
    return message;
}

bool decode(const QByteArray &message, Request *request)
{
    if (message.isEmpty())
        return false;
    for (const Letter &letter : kLetters) {
        if (letter.letter != message.at(0))
            continue;
        const bool hasPath = letter.action == Action::JudgeFile || letter.action == Action::ScanFolder;
        // "h" is accepted, "hx" is not. A lone "s" passes, with an empty path.
        if (!hasPath && message.size() > 1)
            return false;
        // Written only once the message is accepted: after false the caller's request is
        // unchanged.
        request->action = letter.action;
        request->path = hasPath ? Platform::nameFromBytes(message.mid(1)) : QString();
        return true;
    }
    return false;
}

bool store(const QString &argv1, const QString &argv2)
{
    // For other flags ofLaunch returns an empty path, so their second value is stored as it was
    // given.
    const bool paths = argv1 == QLatin1String("-s") || argv1 == QLatin1String("-d");
    return write(argv1, paths ? ofLaunch(argv1, argv2).path : argv2);
}

Values storedValues()
{
    const Platform::RegistryKey store(storeKey());
    Values values;
    // Tells values stored empty from no values at all; restore writes in the first case and
    // removes in the second.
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
    // decide is enough here, since store has already made the path absolute.
    return decide(values.argv1, values.argv2);
}

} // namespace HandOff
