#pragma once

#include <functional>

#include <QElapsedTimer>
#include <QMainWindow>
#include <QMap>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

#include "history/threathistory.h"
#include "platform/handoff.h"
#include "protect/commandrunner.h"
#include "protect/folderwatch.h"
#include "scan/scansession.h"
#include "scan/signatureset.h"
#include "settings/appconfig.h"
#include "settings/protectionsettings.h"

QT_BEGIN_NAMESPACE
namespace Ui {
class MainWindow;
}
class QAction;
class QCloseEvent;
class FileWatcher;
class QFileSystemWatcher;
class QMenu;
class QTimer;
QT_END_NAMESPACE

class DeviceWatcher;

// The window. It keeps the members and slots under the names the rest of the program knows
// them by, but stays thin: every slot drives widgets and hands the work to the GUI-free
// classes of scan/, history/, protect/, settings/ and update/. Its implementation is split
// by subsystem into mainwindow_<subsystem>.cpp files.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    QString appLocation;
    QSqlDatabase virusdb;
    QStringList md5_list;
    QStringList exclude_file_list;
    QStringList exclude_folder_list;
    QMap<QString, QStringList> _currContents;
    QFileSystemWatcher *_sysWatcher = nullptr;

    void send_to_terminal(QString command);
    void connClose();
    void connOpen();
    void addWatchPath(QString path);

    // Seam for tests and for the hand-off: what the window was configured with.
    const AppConfig &config() const { return m_config; }
    // The request of the launch that became the running instance (main.cpp): shown, hidden,
    // or judged or scanned like a request handed over.
    void carryOutOwnRequest(HandOff::Request request);
    // Seam for the launch's diagnostic state file: called after each hand-off request has
    // been carried out (or found nothing to do).
    void setHandOffObserver(std::function<void()> observer) { m_handOffObserver = std::move(observer); }

public slots:
    void directoryUpdated(const QString &path);
    void fileUpdated(const QString &path);
    void processArg();

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    void on_pushButton_2_clicked();
    void scanFolder(QString path);
    bool scanFile(QString path);
    void on_pushButton_4_clicked();
    void on_pushButton_7_clicked();
    void on_pushButton_8_clicked();
    void on_pushButton_6_clicked();
    void on_pushButton_9_clicked();
    void loadSettings();
    void slotDeviceAdded(const QString &device);
    void scanProcesses();
    QStringList loadDatabase();
    void killScan();
    void killProcess(QString pid);
    void saveSettings();
    void on_pushButton_10_clicked();
    void saveThreatsToFile();
    void loadThreatsFromFile();
    void startupRegistryClean();
    void on_pushButton_3_clicked();
    void on_quarantineButton_clicked();
    void on_pushButton_clicked();
    void saveExcludeFolders();
    void on_pushButton_11_clicked();
    void saveExcludeFiles();
    void loadExclude();
    void loadExcludeFiles();
    void loadExcludeFolders();
    bool downloadFile(const QString &url, const QString &filePath);
    void on_updateButton_clicked();
    void updateHosts();
    void resetHosts();
    QString GetUser();
    void scanTrayClick();
    void historyTrayClick();
    void updateTrayClick();
    void settingsTrayClick();
    void homeTrayClick();
    // The file's matching listings, -1 when it was not read; the threat's name when found.
    int scanFileRtp(QString path, QString *threatName = nullptr);
    void killMalwares();
    void rtp();
    void startupFilesClean();

private:
    // The real-time verdict; its rows are added only when record() says the content read
    // (its digest) is new.
    // Returns what scanFileRtp returns; the name is the first find's.
    int judgeAndRecord(const QString &path, const std::function<bool(const QString &)> &record,
                       QString *threatName = nullptr);
    void createActions();
    void createTrayIcon();

    // Balloon through the tray icon with the information icon for 10 s, titled
    // "Brevald Antivirus" unless a title is given; without a notification area a desktop
    // notification (Notifications::show). Also recorded by the notification seam so tests can
    // read what a person would have seen.
    void showBalloon(const QString &message);
    void showBalloon(const QString &title, const QString &message);

    Ui::MainWindow *ui = nullptr;
    DeviceWatcher *watcher = nullptr;
    // The scans: what they walk, one at a time, the requests waiting for them, the stop
    // request (which _killLoopFlag names), the folder walk and the file judgement.
    ScanSession m_session;
    bool &_killLoopFlag = m_session.stopRequest();
    QAction *homeAction = nullptr;
    QAction *quitAction = nullptr;
    QSystemTrayIcon *trayIcon = nullptr;
    QMenu *trayIconMenu = nullptr;
    QAction *scanAction = nullptr;
    QAction *historyAction = nullptr;
    QAction *updateAction = nullptr;
    QAction *settingsAction = nullptr;

    AppConfig m_config;

    // Subsystem state. Each subsystem keeps its own block; see mainwindow_<subsystem>.cpp.
    // --- scan ---
    // Engine services the other subsystems use (mainwindow_scan.cpp).
    // Loads when nothing is loaded yet; a scan tells the user once when there is nothing to
    // match, a deletion says so in its own message instead.
    void ensureSignaturesLoaded(bool tellWhenNone = true);
    int signatureMatches(const QString &digest) const; // number of matching entries
    void addSignature(const QString &digest); // matched at once from now on
    QString lookupThreatName(const QString &digest); // empty when no row holds it exactly
    // --- history ---
    // Records one find as ticked rows, one per listing of its digest, unless the table holds
    // that threat already (the same path under the same name) (mainwindow_history.cpp).
    void appendThreatRow(const QString &name, const QString &path, int listings = 1);
    // The same for a file whose real location is known already.
    void appendThreatRowAt(const QString &name, const QString &realPath, int listings = 1);
    // The table's threats by name and path, made again from the table after any change that
    // did not come from appendThreatRowAt (a deletion, a row put in by other means).
    const ThreatHistory::RecordedThreats &recordedThreats();
    ThreatHistory::RecordedThreats m_recordedThreats;
    bool m_recordedThreatsStale = true;
    bool m_appendingThreat = false;
    // Deletes the ticked rows' files, or every row's; the rows whose threat stays are kept
    // and one message says why (mainwindow_history.cpp).
    void deleteThreatRows(bool everyRow);
    // A failed save of the history or an exclusion list is told once, until a save succeeds.
    bool m_historySaveFailed = false;
    bool m_exclusionSaveFailed = false;
    // --- scan commands ---
    // Scan commands (mainwindow_scancommands.cpp): set-up run at the end of the constructor,
    // the quick-scan folders, and the folder walks of one command.
    void initScanCommands();
    QStringList quickScanFolders();
    void walkFolders(const QStringList &folders);
    // One scan at a time (mainwindow_scancommands.cpp): beginScan is false, and the caller
    // starts nothing, while a scan command or a hand-off's judgement or scan runs.
    // carryOutHandOff takes a request into the queue (false: refused, the queue is full) and
    // returns at once; runQueuedHandOff carries the requests out from the event loop, in the
    // order they came, a judgement or scan only when no scan runs (endScan goes on with them).
    bool beginScan();
    void endScan();
    bool carryOutHandOff(const HandOff::Request &request);
    // Judges a file handed over with "-s" and tells the verdict in a balloon.
    void tellVerdict(const QString &path);
    // A balloon naming a threat found in a file (the -s verdict, a real-time find).
    void tellThreat(const QString &name, const QString &path);
    void performHandOff(const HandOff::Request &request);
    void runQueuedHandOff();
    std::function<void()> m_handOffObserver;
    // --- protect ---
    CommandRunner m_runner;
    // --- device ---
    // Starts the cleaning of the first waiting device (mainwindow_device.cpp).
    void cleanNextDevice();
    QStringList m_pendingDevices;
    CommandSequence *m_deviceCleaning = nullptr; // the cleaning that runs, if any
    // --- real-time watch ---
    // Starts or stops the folder watch to match m_saved.realTime (mainwindow_device.cpp);
    // called after the settings are loaded and after every save.
    void updateRealTimeWatch();
    // The watchers of the real-time watch; empty while it is off.
    WatcherPool m_folderWatchers;
    // Real-time watch: the files that wait for their content to settle before they are
    // judged, and the watcher of the files listed in the folders (mainwindow_device.cpp).
    void watchFile(const QString &path, bool judge);
    void judgeSettledFiles();
    SettleTracker m_settling;
    QElapsedTimer m_settleClock;
    QTimer *m_settleTimer = nullptr;
    FileWatcher *m_fileWatcher = nullptr;
    // --- settings ---
    ProtectionSettings m_saved; // set by loadSettings and saveSettings
    QStringList m_saveFailures; // what the last save could not do, in words for a person
    // --- signature state (mainwindow.cpp) ---
    // Asks the database whether it can be read and holds a signature, and shows the answer
    // on the Home tab: "Protected" and the version, or the warning captions.
    void checkProtection();
    void showProtection(bool usable);
    // Called by a scan that got no signature: the Home tab shows it and, once until the
    // database is usable again, a message box says that the scan can find nothing.
    void noteNoSignatures();
    bool m_toldUnprotected = false;
    // --- update ---
    // The body of on_updateButton_clicked, which only keeps a second click out while it runs.
    void runSignatureUpdate();
    void showDownloadProgress(qint64 received, qint64 total);
    bool m_updateRunning = false;
    int m_updateIdleTimeoutMs = 0; // > 0: shortens the update's own idle limit

    friend class MainWindowTestAccess;
};
