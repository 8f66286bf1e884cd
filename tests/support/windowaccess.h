#pragma once

#include "platform/handoff.h"

#include <QString>
#include <QStringList>

class DeviceWatcher;
class MainWindow;
namespace HandOff {
struct Request;
}
class QMenu;
class QSystemTrayIcon;
class SignatureSet;
struct ProtectionSettings;
namespace Ui {
class MainWindow;
}

// The window's friend: the tests drive its slots and read its state through here rather
// than through clicks, so that a case names the step it checks. One class for every test,
// because the window can befriend only one.
class MainWindowTestAccess
{
public:
    static Ui::MainWindow *ui(MainWindow &window);
    static QString location(MainWindow &window);

    // Scanning.
    static bool scanFile(MainWindow &window, const QString &path);
    static void scanFileRtp(MainWindow &window, const QString &path);
    static void scanFolder(MainWindow &window, const QString &folder);
    static bool &stopRequest(MainWindow &window);
    static QStringList quickScanFolders(MainWindow &window);
    static QString getUser(MainWindow &window);

    // Signatures. addThreat makes content with this digest a threat on top of the shipped
    // database, which must be there: signatures are only added to a loaded set.
    static void addSignature(MainWindow &window, const QString &digest);
    static bool addThreat(MainWindow &window, const QString &digest);
    static const SignatureSet &signatures(MainWindow &window);

    // Threats and history.
    static void appendRow(MainWindow &window, const QString &name, const QString &path);
    static void saveThreats(MainWindow &window);

    // Settings and exclusions as the window saves them.
    static ProtectionSettings saved(const MainWindow &window);
    static void saveSettings(MainWindow &window);
    static void saveExcludeFolders(MainWindow &window);
    static void saveExcludeFiles(MainWindow &window);

    // Protection.
    static void setRealTime(MainWindow &window, bool on);
    static void setUsbProtection(MainWindow &window, bool on);
    static void deviceAdded(MainWindow &window, const QString &device);
    static DeviceWatcher *watcher(MainWindow &window);
    static void setCommandLimit(MainWindow &window, int ms);
    static void scanProcesses(MainWindow &window);
    static void startupRegistryClean(MainWindow &window);

    // Update.
    static void clickUpdate(MainWindow &window);
    static void setIdleTimeout(MainWindow &window, int ms);
    static bool download(MainWindow &window, const QString &url, const QString &folder);

    // Hand-off: the request reaches the window's processArg through a connection of its own,
    // sent the way a launch sends it; true once the window took it and carried out every
    // request it holds.
    static bool handOff(MainWindow &window, const HandOff::Request &request);
    // The request as the window's queue takes it from a launch's connection, without
    // waiting for it to be carried out (a scan may be running).
    static bool queueHandOff(MainWindow &window, const HandOff::Request &request);
    // Turns the event loop until the window holds no request and runs no scan.
    static bool waitForHandOffs(MainWindow &window);

    // Tray.
    static QMenu *trayMenu(MainWindow &window);
    static QSystemTrayIcon *trayIcon(MainWindow &window);
};
