#include "mainwindow.h"

#include "platform/handoff.h"
#include "platform/instancechannel.h"

#include <QApplication>
#include <QEvent>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPixmap>
#include <QSaveFile>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>

namespace {

constexpr QLatin1String kServerName("Morvath");

// A server that listens answers at once; the wait only covers a backlog that is full.
constexpr int kConnectTimeoutMs = 1000;

// Diagnostic hook for the tests, which drive real processes and cannot look into their
// windows: when BREVALD_TEST_STATE_FILE names a file, the running instance rewrites it
// whenever its window is shown or hidden and after every hand-off it has handled, as lines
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

} // namespace

int main(int argc, char *argv[])
{
    // The program lives in the tray: closing the window must not end it.
    QGuiApplication::setQuitOnLastWindowClosed(false);

    const QString argv1 = argc > 1 ? QString::fromUtf8(argv[1]) : QString();
    const QString argv2 = argc > 2 ? QString::fromUtf8(argv[2]) : QString();

    // Written before anything else runs, so the values are in place whenever a running
    // instance is woken by this launch; a launch without arguments stores an empty request.
    HandOff::store(argv1, argv2);

    QApplication app(argc, argv);
    MainWindow window;

    Platform::InstanceLock instanceLock(kServerName);
    {
        QLocalSocket socket;
        socket.connectToServer(Platform::instanceServerName(kServerName), QIODevice::ReadWrite);
        if (socket.waitForConnected(kConnectTimeoutMs)) {
            // The connection is the whole message: the running instance reads the stored values.
            socket.close();
            return 0;
        }
    }

    QLocalServer server;
    QObject::connect(&server, &QLocalServer::newConnection, &window, &MainWindow::processArg);
    Platform::listenForInstances(server, kServerName);
    instanceLock.release();

    std::unique_ptr<StateProbe> probe;
    const QString stateFile = qEnvironmentVariable("BREVALD_TEST_STATE_FILE");
    if (!stateFile.isEmpty()) {
        probe = std::make_unique<StateProbe>(stateFile, &window);
        // Connected after processArg, so it runs once the request has been carried out.
        QObject::connect(&server, &QLocalServer::newConnection, probe.get(), &StateProbe::requestHandled);
        probe->write();
    }

    if (argv1 == QLatin1String("-h"))
        window.hide();
    else if (argv1.isEmpty())
        window.show();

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
