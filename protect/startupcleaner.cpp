#include "startupcleaner.h"

#include "processguard.h"

#include "history/quarantine.h"
#include "platform/logging.h"
#include "platform/nativename.h"
#include "platform/registry.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

namespace {

const char kRunKey[] = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The first two fields address the value in the registry; the third serves only the result lists.
struct Entry
{
    QString keyPath; // the key that holds the value
    QString valueName; // its name within that key
    QString listedName; // as listed for the cleaned key: "subkey/value" below it
};

// The values of a key and, depth first, of every key below it, as listed for the cleaned
// key: "subkey/value" below it.
void collectEntries(const QString &keyPath, const QString &listedPrefix, QList<Entry> *entries)
{
    const Platform::RegistryKey key(keyPath);
    const QStringList names = key.valueNames();
    for (const QString &name : names)
        entries->append({keyPath, name, listedPrefix + name});
    const QStringList subkeys = key.subkeyNames();
    // The key path grows with backslashes and the listed name with slashes: value v in subkey B of
    // subkey A is listed as "A/B/v".
    for (const QString &subkey : subkeys)
        collectEntries(keyPath + QLatin1Char('\\') + subkey, listedPrefix + subkey + QLatin1Char('/'), entries);
}

QList<Entry> listEntries(const QString &fullKeyPath)
{
    QList<Entry> entries;
    collectEntries(fullKeyPath, QString(), &entries);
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
    // The suffix turns the shared path ending in "Run" into one ending in "RunOnce".
    return {QStringLiteral("HKEY_LOCAL_MACHINE") + QLatin1String(kRunKey) + QStringLiteral("Once"),
            QStringLiteral("HKEY_CURRENT_USER") + QLatin1String(kRunKey) + QStringLiteral("Once")};
}

bool StartupCleaner::keeps(const QVariant &value)
{
    // The text may stand anywhere in the value, so "C:\Program Files (x86)\a.exe" stays, while the
    // short form "C:\PROGRA~1\a.exe" does not.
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
            // Reached only when the removal was reported as done and a second look no longer finds
            // the value; otherwise the entry counts as failed.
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
        // Only the end of the path counts: "photo.jpg.EXE" matches, "setup.exe.txt" does not.
        if (path.endsWith(type, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

StartupCleaner::FolderResult StartupCleaner::cleanStartupFolder(const QString &folder, Quarantine::Store &quarantine)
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
        bool removed = false;
        if (info.isSymLink()) {
            removed = QDir().remove(path);
        } else {
            const Quarantine::Kept kept = quarantine.moveIn({Platform::nameToBytes(path), cleaningName()});
            removed = kept.ok;
            if (!kept.ok)
                qCWarning(lcProtect) << "startup file left in place:" << path << kept.error;
        }
        if (removed)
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
