#include "startupcleaner.h"

#include "processguard.h"

#include "platform/logging.h"
#include "platform/registry.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <memory>

namespace {

const char kRunKey[] = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

struct Entry
{
    QString keyPath;    // the key that holds the value
    QString valueName;  // its name within that key
    QString listedName; // as listed for the cleaned key: "subkey/value" below it
};

// The values of a key and of every key below it. The store keeps a key's subkeys in the
// folder beside its file, named like the key.
QList<Entry> listEntries(const QString &fullKeyPath)
{
    QList<Entry> entries;
    {
        const Platform::RegistryKey key(fullKeyPath);
        const QStringList names = key.valueNames();
        for (const QString &name : names)
            entries.append({fullKeyPath, name, name});
    }
    QString folder = Platform::registryKeyFile(fullKeyPath);
    folder.chop(int(qstrlen(".ini")));
    if (!QFileInfo(folder).isDir())
        return entries;
    QStringList subkeys;
    QDirIterator it(folder, {QStringLiteral("*.ini")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QString relative = QDir(folder).relativeFilePath(it.next());
        relative.chop(int(qstrlen(".ini")));
        subkeys << relative;
    }
    subkeys.sort();
    for (const QString &subkey : qAsConst(subkeys)) {
        QString subkeyPath = subkey;
        subkeyPath.replace(QLatin1Char('/'), QLatin1Char('\\'));
        subkeyPath.prepend(fullKeyPath + QLatin1Char('\\'));
        const Platform::RegistryKey key(subkeyPath);
        const QStringList names = key.valueNames();
        for (const QString &name : names)
            entries.append({subkeyPath, name, subkey + QLatin1Char('/') + name});
    }
    return entries;
}

} // namespace

QStringList StartupCleaner::autostartKeys()
{
    return {QStringLiteral("HKEY_LOCAL_MACHINE") + QLatin1String(kRunKey),
            QStringLiteral("HKEY_CURRENT_USER") + QLatin1String(kRunKey)};
}

QStringList StartupCleaner::runOnceKeys()
{
    return {QStringLiteral("HKEY_LOCAL_MACHINE") + QLatin1String(kRunKey) + QStringLiteral("Once"),
            QStringLiteral("HKEY_CURRENT_USER") + QLatin1String(kRunKey) + QStringLiteral("Once")};
}

bool StartupCleaner::keeps(const QVariant &value)
{
    return value.toString().contains(QLatin1String("Program Files"), Qt::CaseSensitive);
}

StartupCleaner::KeyResult StartupCleaner::cleanKey(const QString &fullKeyPath)
{
    KeyResult result;
    const QList<Entry> entries = listEntries(fullKeyPath);
    for (const Entry &entry : entries) {
        Platform::RegistryKey key(entry.keyPath);
        if (keeps(key.value(entry.valueName))) {
            result.kept << entry.listedName;
        } else if (key.remove(entry.valueName) && !key.contains(entry.valueName)) {
            result.removed << entry.listedName;
        } else {
            result.failed << entry.listedName;
        }
    }
    return result;
}

QStringList StartupCleaner::removalTypes()
{
    return {QStringLiteral(".bat"), QStringLiteral(".ini"), QStringLiteral(".msi"),
            QStringLiteral(".lua"), QStringLiteral(".au3"), QStringLiteral(".vbs"),
            QStringLiteral(".lnk"), QStringLiteral(".dll"), QStringLiteral(".exe")};
}

bool StartupCleaner::hasRemovalType(const QString &path)
{
    const QStringList types = removalTypes();
    for (const QString &type : types) {
        if (path.endsWith(type, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

StartupCleaner::FolderResult StartupCleaner::cleanStartupFolder(const QString &folder)
{
    FolderResult result;
    if (folder.isEmpty())
        return result;
    // Symbolic links are not followed: a link is judged by its own name and removing it
    // removes the link, never what it points to.
    QDirIterator it(folder, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        qCDebug(lcProtect) << "Processing:" << path;
        result.visited << path;
        const QFileInfo info = it.fileInfo();
        if (!hasRemovalType(info.absoluteFilePath()))
            continue;
        if (info.isDir() && !info.isSymLink())
            continue;
        if (QDir().remove(path))
            result.removed << path;
        else
            result.failed << path;
    }
    return result;
}

QString StartupCleaner::companionCommand(const QString &appLocation)
{
    return CommandLine::companion(appLocation, companionFileName());
}
