/*
 * Turns the two stored strings, a flag and a path, into a Request: readStored fetches them under
 * storeKey and decide maps them, without touching the store itself.
 */
#include "handoff.h"

#include "locations.h"
#include "registry.h"

#include <QDir>

namespace HandOff {

QString storeKey()
{
    return QStringLiteral("HKEY_CURRENT_USER\\Software\\Veskar");
}

Request decide(const QString &argv1, const QString &argv2)
{
    // A flag that matches no branch leaves this default, which is Show with an empty path.
    Request request;
    if (argv1 == QLatin1String("-h")) {
        request.action = Action::Hide;
    } else if (argv1 == QLatin1String("-s")) {
        request.action = Action::JudgeFile;
        request.path = argv2;
    } else if (argv1 == QLatin1String("-d")) {
        request.action = Action::ScanFolder;
        // The request may spell the folder the Windows way; the walk wants "/".
        request.path = Platform::nativePath(QDir::fromNativeSeparators(argv2));
    } else if (argv1 == QLatin1String("-q")) {
        request.action = Action::Quit;
    }
    return request;
}

Request readStored()
{
    const Platform::RegistryKey store(storeKey());
    // Nothing is removed from the store here, so a second call yields the same request again.
    return decide(store.value(QStringLiteral("argv1")).toString(), store.value(QStringLiteral("argv2")).toString());
}

} // namespace HandOff
