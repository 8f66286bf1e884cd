/*
 * Drives a MainWindow from a test through friendship, mostly by passing a call straight to one of
 * its members on the caller's thread. The hand-off works differently: a second thread plays the
 * launching side over a local socket, while the caller's thread turns the event loop in which the
 * window answers. The same polling wait serves the delivery and, after it, the wait for the
 * window's session to go idle.
 */
#include "windowaccess.h"

#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "platform/handoff.h"
#include "platform/instancechannel.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>

#include <atomic>
#include <thread>

namespace {

// Turns the event loop until the condition holds; false when it did not in time.
template<typename Condition>
bool waitFor(Condition condition, int timeoutMs = 60000)
{
    const QDeadlineTimer deadline(timeoutMs);
    // The condition comes before the deadline, so one that already holds succeeds without turning
    // the loop, even with a timeout of 0.
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        // This returns once no events are pending, so the loop polls; a condition changed by
        // another thread is noticed without an event to announce it.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace

Ui::MainWindow *MainWindowTestAccess::ui(MainWindow &window)
{
    return window.ui;
}
bool MainWindowTestAccess::handOff(MainWindow &window, const HandOff::Request &request)
{
    // Counts up for the whole process, so each call listens under a name of its own:
    // window-handoff-1, then window-handoff-2.
    static int servers = 0;
    const QString name = QStringLiteral("window-handoff-%1").arg(++servers);
    QLocalServer server;
    // Connected before listening starts, so that no connection can arrive unseen.
    QObject::connect(&server, &QLocalServer::newConnection, &window, &MainWindow::processArg);
    if (!Platform::listenForInstances(server, name))
        return false;
    // The launch's side waits for its answer, which the window gives from this thread's loop.
    std::atomic<int> delivery {-1};
    // The thread holds references to this function's locals. It stores the outcome as an int in
    // place of the initial -1, which ends the wait below.
    std::thread launch([&delivery, &name, &request] {
        QLocalSocket socket;
        const bool reached = Platform::connectToInstance(socket, name);
        delivery
            = int(reached ? Platform::deliver(socket, HandOff::encode(request), 30000) : Platform::Delivery::NoAnswer);
    });
    waitFor([&delivery] { return delivery >= 0; });
    // Needed even after a timed-out wait: the locals must outlive the thread, and destroying a
    // joinable std::thread ends the program.
    launch.join();
    // Without a Taken answer this is false at once, with no second wait.
    return delivery == int(Platform::Delivery::Taken) && waitForHandOffs(window);
}

bool MainWindowTestAccess::queueHandOff(MainWindow &window, const HandOff::Request &request)
{
    return window.carryOutHandOff(request);
}

bool MainWindowTestAccess::waitForHandOffs(MainWindow &window)
{
    // Both must be clear: an empty queue alone does not show that the last request has finished.
    return waitFor([&window] { return !window.m_session.hasWaiting() && !window.m_session.isRunning(); });
}

QString MainWindowTestAccess::location(MainWindow &window)
{
    return window.appLocation;
}

bool MainWindowTestAccess::scanFile(MainWindow &window, const QString &path)
{
    return window.scanFile(path);
}
void MainWindowTestAccess::scanFileRtp(MainWindow &window, const QString &path)
{
    window.scanFileRtp(path);
}
void MainWindowTestAccess::scanFolder(MainWindow &window, const QString &folder)
{
    window.scanFolder(folder);
}
// Gives the window's own flag by reference, so a test can set it as well as read it; it must not
// outlive the window.
bool &MainWindowTestAccess::stopRequest(MainWindow &window)
{
    return window._killLoopFlag;
}
QStringList MainWindowTestAccess::quickScanFolders(MainWindow &window)
{
    return window.quickScanFolders();
}
QString MainWindowTestAccess::getUser(MainWindow &window)
{
    return window.GetUser();
}

void MainWindowTestAccess::addSignature(MainWindow &window, const QString &digest)
{
    window.addSignature(digest);
}
bool MainWindowTestAccess::addThreat(MainWindow &window, const QString &digest)
{
    // Loading comes first, since signatures are added only to a loaded set; the lookup at the end
    // confirms that the digest now matches.
    window.ensureSignaturesLoaded();
    window.addSignature(digest);
    return window.signatureMatches(digest) > 0;
}
const SignatureSet &MainWindowTestAccess::signatures(MainWindow &window)
{
    return window.m_session.signatures();
}

void MainWindowTestAccess::appendRow(MainWindow &window, const QString &name, const QString &path)
{
    window.appendThreatRow(name, path);
}
void MainWindowTestAccess::saveThreats(MainWindow &window)
{
    window.saveThreatsToFile();
}

// A copy taken at the time of the call; later changes need a new call to be seen.
ProtectionSettings MainWindowTestAccess::saved(const MainWindow &window)
{
    return window.m_saved;
}
void MainWindowTestAccess::saveSettings(MainWindow &window)
{
    window.saveSettings();
}
void MainWindowTestAccess::saveExcludeFolders(MainWindow &window)
{
    window.saveExcludeFolders();
}
void MainWindowTestAccess::saveExcludeFiles(MainWindow &window)
{
    window.saveExcludeFiles();
}

void MainWindowTestAccess::setRealTime(MainWindow &window, bool on)
{
    // Changes the setting in memory, then has the watch brought in line with it; saveSettings is
    // not called here.
    window.m_saved.realTime = on;
    window.updateRealTimeWatch();
}
void MainWindowTestAccess::setUsbProtection(MainWindow &window, bool on)
{
    window.m_saved.usb = on;
}
void MainWindowTestAccess::deviceAdded(MainWindow &window, const QString &device)
{
    window.slotDeviceAdded(device);
}
DeviceWatcher *MainWindowTestAccess::watcher(MainWindow &window)
{
    return window.watcher;
}
void MainWindowTestAccess::setCommandLimit(MainWindow &window, int ms)
{
    // Replaces the whole runner, keeping the application folder, so the limit holds for commands
    // started through the window's runner from here on.
    window.m_runner = CommandRunner(window.appLocation, ms);
}
void MainWindowTestAccess::scanProcesses(MainWindow &window)
{
    window.scanProcesses();
}
void MainWindowTestAccess::startupRegistryClean(MainWindow &window)
{
    window.startupRegistryClean();
}

void MainWindowTestAccess::clickUpdate(MainWindow &window)
{
    window.on_updateButton_clicked();
}
void MainWindowTestAccess::setIdleTimeout(MainWindow &window, int ms)
{
    window.m_updateIdleTimeoutMs = ms;
}
bool MainWindowTestAccess::download(MainWindow &window, const QString &url, const QString &folder)
{
    return window.downloadFile(url, folder);
}

QMenu *MainWindowTestAccess::trayMenu(MainWindow &window)
{
    return window.trayIconMenu;
}
QSystemTrayIcon *MainWindowTestAccess::trayIcon(MainWindow &window)
{
    return window.trayIcon;
}
