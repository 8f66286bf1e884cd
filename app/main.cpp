#include "mainwindow.h"

#include "platform/instancechannel.h"
#include "platform/registry.h"

#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>

namespace {
const char *const kHandOffKey = "HKEY_CURRENT_USER\\Software\\Veskar";
const char *const kServerName = "Morvath";
} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication::setQuitOnLastWindowClosed(false);

    const QString argv1 = argc > 1 ? QString::fromUtf8(argv[1]) : QString();
    {
        Platform::RegistryKey handOff(QString::fromLatin1(kHandOffKey));
        if (!argv1.isEmpty()) {
            const QString argv2 = argc > 2 ? QString::fromUtf8(argv[2]) : QString();
            handOff.setValue(QStringLiteral("argv1"), argv1);
            handOff.setValue(QStringLiteral("argv2"), argv2);
        }
    }

    QApplication app(argc, argv);
    MainWindow window;

    const QString serverName = Platform::instanceServerName(QString::fromLatin1(kServerName));
    auto *socket = new QLocalSocket;
    socket->connectToServer(serverName, QIODevice::ReadWrite);
    if (socket->waitForConnected(1000) && socket->isOpen()) {
        socket->close();
        delete socket;
        return 0;
    }
    delete socket;

    QLocalServer server;
    QObject::connect(&server, &QLocalServer::newConnection, &window, &MainWindow::processArg);
    Platform::listenForInstances(server, QString::fromLatin1(kServerName));

    if (argv1 == QLatin1String("-h"))
        window.hide();
    else if (argv1.isEmpty())
        window.show();

    return app.exec();
}
