#include "mainwindow.h"

#include "platform/handoff.h"
#include "platform/instancechannel.h"
#include "platform/nativename.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPixmap>
#include <QSaveFile>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>

#include <cstdio>

namespace {

constexpr QLatin1String kServerName("Morvath");

// A server that listens answers at once; the wait only covers a backlog that is full.
constexpr int kConnectTimeoutMs = 1000;

// Diagnostic hook for the tests, which drive real processes and cannot look into their
// windows: when BREVALD_TEST_STATE_FILE names a file, the running instance rewrites it
// whenever its window is shown or hidden and after every hand-off it has carried out, as lines
// "serving=1", "visible=0|1", "tab=<index>", "requests=<count>". It only observes.
class StateProbe : public QObject
{
public:
    StateProbe(const QString &file, QMainWindow *window)
        : m_file(file)
        , m_window(window)
    {
        window->installEventFilter(this);
    }

    void requestHandled()
    {
        ++m_requests;
        write();
    }

    void write() const
    {
        const auto *tabs = m_window->findChild<QTabWidget *>(QStringLiteral("tabWidget"));
        QSaveFile out(m_file);
        if (!out.open(QIODevice::WriteOnly))
            return;
        out.write("serving=1\nvisible=" + QByteArray::number(m_window->isVisible() ? 1 : 0)
                  + "\ntab=" + QByteArray::number(tabs ? tabs->currentIndex() : -1)
                  + "\nrequests=" + QByteArray::number(m_requests) + '\n');
        out.commit();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_window && (event->type() == QEvent::Show || event->type() == QEvent::Hide))
            write();
        return false;
    }

private:
    QString m_file;
    QMainWindow *m_window;
    int m_requests = 0;
};

// Whether Qt can open a window here. A platform that needs no display server (offscreen,
// minimal, vnc, linuxfb, ...) named in QT_QPA_PLATFORM always can; the X and Wayland ones,
// the default among them, need a display named in the environment. Without one,
// QApplication would end the process inside its constructor.
bool displayReachable()
{
    if (!qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return true;
    const QStringList platforms = qEnvironmentVariable("QT_QPA_PLATFORM").split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString &platform : platforms) {
        const QString name = platform.section(QLatin1Char(':'), 0, 0);
        if (name != QLatin1String("xcb") && !name.startsWith(QLatin1String("wayland")))
            return true;
    }
    return false;
}

// How long a launch waits for the running instance to take its request. The instance answers
// from its event loop, which a scan keeps turning; only a program it starts and waits for (at
// most 30 s each) holds it longer.
constexpr int kAnswerTimeoutMs = 90000;

enum class Reach { NobodyRuns, Taken, NotTaken };

// Hands the request to the running instance, if one answers. The lock is needed only until a
// connection stands: from then on, this launch will not become the running instance.
Reach handToRunningInstance(Platform::InstanceLock &lock, const HandOff::Request &request)
{
    QLocalSocket socket;
    if (!Platform::connectToInstance(socket, kServerName, kConnectTimeoutMs))
        return Reach::NobodyRuns;
    lock.release();
    switch (Platform::deliver(socket, HandOff::encode(request), kAnswerTimeoutMs)) {
    case Platform::Delivery::Taken:
        return Reach::Taken;
    case Platform::Delivery::Refused:
        std::fputs("brevald: the running instance refused the request: too many requests are waiting\n", stderr);
        break;
    case Platform::Delivery::NoAnswer:
        std::fputs("brevald: the running instance did not take the request\n", stderr);
        break;
    }
    return Reach::NotTaken;
}

// A request to quit that finds nobody running is done already. The launch must not become
// the running instance: that would start, hidden, the very program it was asked to end.
bool asksToQuit(const QString &argv1, const QString &argv2)
{
    return HandOff::decide(argv1, argv2).action == HandOff::Action::Quit;
}

// A launch without a display can still hand its request to the instance that runs on the
// user's desktop; it needs no window for that. When nobody runs, it says why it cannot start
// and leaves the store as it found it, so that no later wake-up carries out its request.
int handOffWithoutDisplay(int argc, char *argv[], const QString &argv1, const QString &argv2)
{
    QCoreApplication app(argc, argv);
    Platform::InstanceLock instanceLock(kServerName);
    const HandOff::Values before = HandOff::storedValues();
    HandOff::store(argv1, argv2);
    switch (handToRunningInstance(instanceLock, HandOff::ofLaunch(argv1, argv2))) {
    case Reach::Taken:
        return 0;
    case Reach::NotTaken:
        return 1;
    case Reach::NobodyRuns:
        break;
    }
    HandOff::restore(before);
    if (asksToQuit(argv1, argv2))
        return 0;
    std::fputs("brevald: no display to show the window on (neither DISPLAY nor WAYLAND_DISPLAY is set), "
               "and no running instance to hand the request to\n",
               stderr);
    return 2;
}

const char kUsage[] = "Usage: brevald [-h | -s FILE | -d FOLDER | -q]\n"
                      "Brevald Antivirus. One instance runs; a later launch hands its request to it.\n"
                      "  (nothing)   show the window\n"
                      "  -h          hide the window\n"
                      "  -s FILE     judge one file\n"
                      "  -d FOLDER   scan a folder\n"
                      "  -q          quit\n"
                      "  --help, -?  show this text\n";

// What the command line asks of the launch itself, before any instance is involved.
enum class CommandLine { Request, Help, UnknownOption };

// Only the first argument is a flag; a first argument that is no option at all only shows
// the window, as it always has.
CommandLine readCommandLine(int argc, char *argv[])
{
    if (argc < 2)
        return CommandLine::Request;
    const QByteArray first(argv[1]);
    if (first == "--help" || first == "-?")
        return CommandLine::Help;
    if (first.startsWith('-') && first != "-h" && first != "-s" && first != "-d" && first != "-q")
        return CommandLine::UnknownOption;
    return CommandLine::Request;
}

} // namespace

int main(int argc, char *argv[])
{
    // A launch that asks for its usage, or mistypes a flag, gets an answer on the terminal
    // and nothing else: no window, no instance, no request handed over.
    switch (readCommandLine(argc, argv)) {
    case CommandLine::Help:
        std::fputs(kUsage, stdout);
        return 0;
    case CommandLine::UnknownOption:
        std::fprintf(stderr, "brevald: unknown option %s\n%s", argv[1], kUsage);
        return 2;
    case CommandLine::Request:
        break;
    }

    // The program lives in the tray: closing the window must not end it.
    QGuiApplication::setQuitOnLastWindowClosed(false);

    // A name is a string of bytes that need not be UTF-8: the path is kept as its bytes, so
    // that the scan reaches the very file or folder named.
    const QString argv1 = argc > 1 ? QString::fromUtf8(argv[1]) : QString();
    const QString argv2 = argc > 2 ? Platform::nameFromBytes(QByteArray(argv[2])) : QString();
    if (!displayReachable())
        return handOffWithoutDisplay(argc, argv, argv1, argv2);

    // The request travels with the connection to the running instance; the store keeps it as
    // well, for whoever looks there. A launch without arguments stores an empty request. Only
    // a quit may end without a running instance, and it leaves the store as it was.
    const bool quit = asksToQuit(argv1, argv2);
    const HandOff::Values before = quit ? HandOff::storedValues() : HandOff::Values();
    HandOff::store(argv1, argv2);
    const HandOff::Request request = HandOff::ofLaunch(argv1, argv2);

    QApplication app(argc, argv);
    MainWindow window;

    Platform::InstanceLock instanceLock(kServerName);
    switch (handToRunningInstance(instanceLock, request)) {
    case Reach::Taken:
        return 0;
    case Reach::NotTaken:
        return 1;
    case Reach::NobodyRuns:
        break;
    }
    if (quit) {
        HandOff::restore(before);
        return 0;
    }

    QLocalServer server;
    QObject::connect(&server, &QLocalServer::newConnection, &window, &MainWindow::processArg);
    Platform::listenForInstances(server, kServerName);
    instanceLock.release();

    std::unique_ptr<StateProbe> probe;
    const QString stateFile = qEnvironmentVariable("BREVALD_TEST_STATE_FILE");
    if (!stateFile.isEmpty()) {
        probe = std::make_unique<StateProbe>(stateFile, &window);
        window.setHandOffObserver([&probe] { probe->requestHandled(); });
        probe->write();
    }

    // The first launch carries out its own request as well, once the event loop runs.
    window.carryOutOwnRequest(request);

    // For the picture in the README (scripts/screenshot): BREVALD_SCREENSHOT names a PNG
    // file; once the shown window has settled it is grabbed from the screen into that file
    // and the program ends (0 when the file was written).
    const QString screenshot = qEnvironmentVariable("BREVALD_SCREENSHOT");
    if (!screenshot.isEmpty()) {
        QTimer::singleShot(1500, &window, [&window, screenshot] {
            QPixmap shot;
            if (QScreen *screen = window.screen())
                shot = screen->grabWindow(window.winId());
            if (shot.isNull())
                shot = window.grab();
            QCoreApplication::exit(shot.save(screenshot, "PNG") ? 0 : 1);
        });
    }

    return app.exec();
}
