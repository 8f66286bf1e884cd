#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>

// A message for the person at the desktop, handed to the desktop's notification server
// (org.freedesktop.Notifications on the session bus). This is how a desktop without a
// notification area, which has nowhere to show a tray icon's balloons, still tells the user.
// Nothing here waits for the server: its answers arrive through the event loop of the thread
// the notifier lives in, and each message ends in exactly one of shown and notShown.
class DesktopNotifier : public QObject
{
    Q_OBJECT

public:
    struct Message
    {
        QString title;
        QString text; // plain text: a server that reads markup gets it escaped
        int timeoutMs = 10000;
    };

    // appName: the sending program's name as the server shows it; iconName: its icon in the
    // desktop's icon theme. The bus is the session bus unless a test gives another.
    DesktopNotifier(const QString &appName, const QString &iconName, QObject *parent = nullptr);
    DesktopNotifier(const QString &appName, const QString &iconName, const QDBusConnection &bus,
                    QObject *parent = nullptr);

    // Sends message. False, with the reason, when there is no bus to send it on; otherwise
    // the outcome follows as shown or notShown (no server, or one that refused it).
    bool send(const Message &message, QString *error = nullptr);

    static QString serviceName(); // "org.freedesktop.Notifications"

signals:
    void shown(const DesktopNotifier::Message &message, uint id);
    void notShown(const DesktopNotifier::Message &message, const QString &error);

private:
    void askCapabilities();
    void notify(const Message &message);

    QString m_appName;
    QString m_iconName;
    QDBusConnection m_bus;
    enum class Markup { Unknown, Asking, Plain, Read } m_markup = Markup::Unknown;
    QList<Message> m_waiting; // sent while the server's capabilities were being asked
};
