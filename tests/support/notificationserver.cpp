// A desktop notification server of the tests' own: it takes the name
// org.freedesktop.Notifications on the session bus it is started on, prints "ready" once it
// holds it, and then one line of JSON for every notification it is sent (app, replaces,
// icon, title, text, timeout). --markup: it reads markup in the body; --refuse: it answers
// every notification with an error.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusMessage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <cstdio>

class NotificationServer : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    NotificationServer(bool markup, bool refuse)
        : m_markup(markup)
        , m_refuse(refuse)
    { }

public slots:
    QStringList GetCapabilities()
    {
        QStringList capabilities {QStringLiteral("body")};
        if (m_markup)
            capabilities << QStringLiteral("body-markup");
        return capabilities;
    }

    uint Notify(const QString &app, uint replaces, const QString &icon, const QString &summary, const QString &body,
                const QStringList &actions, const QVariantMap &hints, int timeout)
    {
        Q_UNUSED(actions)
        Q_UNUSED(hints)
        if (m_refuse) {
            sendErrorReply(QDBusError::AccessDenied, QStringLiteral("refused by the test's server"));
            return 0;
        }
        const QJsonObject line {{QStringLiteral("app"), app},   {QStringLiteral("replaces"), int(replaces)},
                                {QStringLiteral("icon"), icon}, {QStringLiteral("title"), summary},
                                {QStringLiteral("text"), body}, {QStringLiteral("timeout"), timeout}};
        std::fputs(QJsonDocument(line).toJson(QJsonDocument::Compact).append('\n').constData(), stdout);
        std::fflush(stdout);
        return ++m_last;
    }

    void CloseNotification(uint id) { Q_UNUSED(id) }

    QString GetServerInformation(QString &vendor, QString &version, QString &specVersion)
    {
        vendor = QStringLiteral("tests");
        version = QStringLiteral("1");
        specVersion = QStringLiteral("1.2");
        return QStringLiteral("notification_server");
    }

private:
    bool m_markup;
    bool m_refuse;
    uint m_last = 0;
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    NotificationServer server(arguments.contains(QStringLiteral("--markup")),
                              arguments.contains(QStringLiteral("--refuse")));
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server, QDBusConnection::ExportAllSlots)
        || !bus.registerService(QStringLiteral("org.freedesktop.Notifications"))) {
        std::fprintf(stderr, "notification_server: %s\n", qUtf8Printable(bus.lastError().message()));
        return 1;
    }
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    return app.exec();
}

#include "notificationserver.moc"
