// Application shell: construction, start-up sequence, tray, close handling, hand-off.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "dialogs.h"

#include "platform/devicewatcher.h"
#include "platform/handoff.h"
#include "platform/instancechannel.h"
#include "platform/appfolder.h"
#include "scan/signaturedatabase.h"
#include "update/versionfile.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>

namespace {

// The form's texts are sized for "Segoe UI", which a Linux desktop seldom has: the
// desktop's default font is larger and the fallback for the family wider, and either cuts
// the texts at the form's fixed geometry. So the window sets its font rather than leaving it
// to the desktop, and where the family is missing a narrow free font takes its place
// (Liberation Sans Narrow, installed with the program; the metric twin of Arial after it).
// An installed Segoe UI is still used as spelled.
void useFormFonts()
{
    const QStringList narrow {QStringLiteral("Liberation Sans Narrow"), QStringLiteral("Liberation Sans"),
                              QStringLiteral("Arimo"), QStringLiteral("Arial")};
    for (const QString &family : {QStringLiteral("Segoe UI"), QStringLiteral("Segoe UI Semibold")}) {
        if (QFont::substitutes(family).isEmpty())
            QFont::insertSubstitutions(family, narrow);
    }
    // The application's font, not the window's: style sheets stop a widget's font from
    // reaching the widgets inside it, and the form's widgets all have one.
    QFont font(QStringLiteral("Segoe UI"));
    font.setPointSizeF(8.5);
    QApplication::setFont(font);
}

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , appLocation(Platform::appLocation())
    , ui(new Ui::MainWindow)
    , m_config(AppConfig::load(appLocation))
{
    Q_INIT_RESOURCE(resources);
    m_runner = CommandRunner(appLocation);
    m_session.setArchiveLimits(ArchiveScan::Limits::configured(m_config.archiveDepth, m_config.archiveMembers,
                                                               m_config.archiveExpandedMiB, m_config.archiveMemberMiB));
    useFormFonts();
    ui->setupUi(this);

    checkProtection();

    watcher = new DeviceWatcher;
    watcher->appendEventReceiver(this);
    connect(watcher, &DeviceWatcher::deviceAdded, this, &MainWindow::slotDeviceAdded, Qt::DirectConnection);
    watcher->start();

    startupRegistryClean();
    loadExclude();
    killMalwares();
    startupFilesClean();

    createActions();
    createTrayIcon();
    trayIcon->show();

    setWindowFlags(Qt::Window | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);

    connect(ui->pushButton_6, &QPushButton::clicked, this, &MainWindow::killScan);

    loadSettings();

    ui->tableWidget->setColumnCount(3);
    ui->tableWidget->setHorizontalHeaderLabels({tr("Select"), tr("Threat Name"), tr("Threat Path")});

    ui->groupBox_2->hide();
    ui->groupBox_5->hide();

    loadThreatsFromFile();
    initScanCommands();
}

MainWindow::~MainWindow()
{
    // The table's model outlives this class's part of the window and tells of its end.
    ui->tableWidget->model()->disconnect(this);
    delete watcher;
    watcher = nullptr;
    delete ui;
    ui = nullptr;
    // The icon goes before its menu, which has no parent and would otherwise be lost.
    delete trayIcon;
    trayIcon = nullptr;
    delete trayIconMenu;
    trayIconMenu = nullptr;
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (trayIcon && trayIcon->isVisible())
        hide();
    event->accept();
    // Without a notification area the hidden window could not be brought back, nor the
    // program ended from itself; minimising would not help either where there is no task
    // bar (bare X). Closing then does what it does for any other window: the program ends,
    // its running scan stopped first.
    if (!Notifications::trayAvailable()) {
        killScan();
        QCoreApplication::quit();
    }
}

void MainWindow::createActions()
{
    homeAction = new QAction(tr("&Home"), this);
    connect(homeAction, &QAction::triggered, this, &MainWindow::homeTrayClick);
    quitAction = new QAction(tr("&Exit"), this);
    connect(quitAction, &QAction::triggered, qApp, &QCoreApplication::quit);
    scanAction = new QAction(tr("&Scan"), this);
    connect(scanAction, &QAction::triggered, this, &MainWindow::scanTrayClick);
    historyAction = new QAction(tr("&History"), this);
    connect(historyAction, &QAction::triggered, this, &MainWindow::historyTrayClick);
    updateAction = new QAction(tr("&Update"), this);
    connect(updateAction, &QAction::triggered, this, &MainWindow::updateTrayClick);
    settingsAction = new QAction(tr("&Settings"), this);
    connect(settingsAction, &QAction::triggered, this, &MainWindow::settingsTrayClick);
}

void MainWindow::createTrayIcon()
{
    trayIconMenu = new QMenu;
    trayIconMenu->addAction(homeAction);
    trayIconMenu->addSeparator();
    trayIconMenu->addAction(scanAction);
    trayIconMenu->addSeparator();
    trayIconMenu->addAction(historyAction);
    trayIconMenu->addSeparator();
    trayIconMenu->addAction(updateAction);
    trayIconMenu->addSeparator();
    trayIconMenu->addAction(settingsAction);
    trayIconMenu->addSeparator();
    trayIconMenu->addAction(quitAction);

    trayIcon = new QSystemTrayIcon(this);
    trayIcon->setIcon(QIcon(QStringLiteral(":/icon/main.png")));
    trayIcon->setContextMenu(trayIconMenu);
    trayIcon->setToolTip(tr("Brevald Antivirus"));
}

void MainWindow::checkProtection()
{
    connOpen();
    const bool usable = SignatureDatabase(QString(), QString()).hasSignature();
    connClose();
    showProtection(usable);
}

void MainWindow::showProtection(bool usable)
{
    // Short enough for the caption's width under its picture, in a colour that warns.
    const QString caption = usable ? tr("Protected") : tr("At Risk");
    const QString look = usable ? QString() : QStringLiteral("color: rgb(192, 0, 0);");
    for (QLabel *label : {ui->label_16, ui->label_19, ui->label_20}) {
        label->setText(caption);
        label->setStyleSheet(look);
    }
    ui->label_5->setStyleSheet(look);
    ui->label_5->setText(usable ? tr("Database Version : ") + VersionFile::read(appLocation)
                                : tr("Database Version : Unavailable"));
    ui->label_5->setToolTip(usable ? QString() : tr("The signature database cannot be read or holds no signature."));
    if (usable)
        m_toldUnprotected = false;
}

void MainWindow::noteNoSignatures()
{
    showProtection(false);
    if (m_toldUnprotected)
        return;
    m_toldUnprotected = true;
    Dialogs::warning(tr("The signature database cannot be read or holds no signature, so this scan cannot find "
                        "any threat. Run Update on the Update tab to install the signatures."));
}

void MainWindow::showBalloon(const QString &message)
{
    showBalloon(tr("Brevald Antivirus"), message);
}

void MainWindow::showBalloon(const QString &title, const QString &message)
{
    Notifications::show(trayIcon, title, message);
}

void MainWindow::homeTrayClick()
{
    ui->tabWidget->setCurrentIndex(0);
    showNormal();
}

void MainWindow::scanTrayClick()
{
    ui->tabWidget->setCurrentIndex(1);
    showNormal();
}

void MainWindow::historyTrayClick()
{
    ui->tabWidget->setCurrentIndex(2);
    showNormal();
}

void MainWindow::updateTrayClick()
{
    ui->tabWidget->setCurrentIndex(3);
    showNormal();
}

void MainWindow::settingsTrayClick()
{
    ui->tabWidget->setCurrentIndex(4);
    showNormal();
}

void MainWindow::carryOutOwnRequest(HandOff::Request request)
{
    switch (request.action) {
    case HandOff::Action::Hide:
        hide();
        // The autostart entry's start: without a notification area no icon shows that the
        // program runs, so the person is told once how to reach it.
        if (!Notifications::trayAvailable())
            showBalloon(tr("Brevald Antivirus runs in the background. Start it again to open its window."));
        break;
    case HandOff::Action::Show:
        show();
        break;
    case HandOff::Action::Quit: // nothing runs that it could end
        break;
    case HandOff::Action::JudgeFile:
    case HandOff::Action::ScanFolder:
        // Where a notification area holds the program, it starts there as always and the
        // work is done behind its icon. Without one the window shows it: a hidden window
        // could not be seen or reached at all.
        request.showWindow = !Notifications::trayAvailable();
        carryOutHandOff(request);
        break;
    }
}

void MainWindow::processArg()
{
    // Each connection carries its launch's request; the launch ends once it is taken.
    auto *server = qobject_cast<QLocalServer *>(sender());
    if (!server)
        return;
    while (QLocalSocket *connection = server->nextPendingConnection()) {
        Platform::receiveMessage(connection, [this](const QByteArray &message) {
            HandOff::Request request;
            return HandOff::decode(message, &request) && carryOutHandOff(request);
        });
    }
}
