#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>

namespace Quarantine {
class Store;
}

// Clearing what makes programs start with the system: autostart registry entries that do not
// point into a "Program Files" folder, and program, script and shortcut files of the user's
// Startup folder. Failures are silent for the callers (a machine-wide key may be read-only
// for a normal user); the results say what happened, for diagnostics and tests.
class StartupCleaner
{
public:
    struct KeyResult
    {
        QStringList kept; // entry names, subkey values as "subkey/value"
        QStringList removed;
        QStringList failed; // removals the store refused
    };

    struct FolderResult
    {
        QStringList visited; // every entry walked, "." and ".." of each folder included
        QStringList removed;
        QStringList failed;
    };

    // The machine-wide and the current user's autostart keys, in cleaning order.
    static QStringList autostartKeys();
    // The keys of programs started once at the next sign-in (cleaned by the companion).
    static QStringList runOnceKeys();

    // An entry stays only when its value, read as text, holds "Program Files" in exactly
    // this letter case. Number values and anything else are removed.
    static bool keeps(const QVariant &value);

    // Applies the keep rule to every value of the key and of its subkeys. The entries are
    // listed once before the first removal.
    static KeyResult cleanKey(const QString &fullKeyPath);

    static QStringList removalTypes();
    // True when the path ends with one of the removal types, in any letter case.
    static bool hasRemovalType(const QString &path);

    // Walks the folder and every folder below it (hidden entries are not visited) and
    // removes each file whose path ends with a removal type; folders always stay. A file is
    // kept in the quarantine before it goes, and stays where it is when it cannot be (a
    // symbolic link holds no content and is removed as it is). Each visited entry is written
    // to the debug output.
    static FolderResult cleanStartupFolder(const QString &folder, Quarantine::Store &quarantine);
    static QString cleaningName() { return QStringLiteral("Startup-folder cleaning"); }

    static QString companionFileName() { return QStringLiteral("rclean.exe"); }
    static QString companionCommand(const QString &appLocation);
};
