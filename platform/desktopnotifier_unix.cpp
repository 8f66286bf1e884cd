/*
 * Sends desktop messages over D-Bus without blocking, in two asynchronous steps. The first send
 * asks the server for its capabilities and queues the message; the reply settles whether bodies
 * need escaping and releases the queue in order, after which sends go straight out. The reply to
 * each notification then becomes a signal. The markup state picks the path a send takes, so it and
 * the queue have to change together.
 */
#include "platform/desktopnotifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

#include <utility>

namespace {
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
} // namespace

DesktopNotifier::DesktopNotifier(const QString &appName, const QString &iconName, QObject *parent)
    : DesktopNotifier(appName, iconName, QDBusConnection::sessionBus(), parent)
{ }

DesktopNotifier::DesktopNotifier(const QString &appName, const QString &iconName, const QDBusConnection &bus,
                                 QObject *parent)
    : QObject(parent)
    , m_appName(appName)
    , m_iconName(iconName)
    , m_bus(bus)
{ }

QString DesktopNotifier::serviceName()
{
    return QStringLiteral("org.freedesktop.Notifications");
}

bool DesktopNotifier::send(const Message &message, QString *error)
{
    if (!m_bus.isConnected()) {
        if (error) {
            const QString why = m_bus.lastError().message();
            *error = why.isEmpty() ? tr("no session bus") : why;
        }
        return false;
    }
    // The body's final form depends on the capabilities, so a message waits until they are known.
    // Only a send in the Unknown state starts the query; those made while it runs just join the
    // queue.
    switch (m_markup) {
    case Markup::Unknown:
        m_waiting.append(message);
        askCapabilities();
        break;
    case Markup::Asking:
        m_waiting.append(message);
        break;
    case Markup::Plain:
    case Markup::Read:
        notify(message);
        break;
    }
    return true;
}

// A file's name is outside text: a server that reads markup in the body would take "<" and
// "&" in it for tags. Whether it does is asked once, before the first message.
void DesktopNotifier::askCapabilities()
{
    m_markup = Markup::Asking;
    const QDBusMessage call
        = QDBusMessage::createMethodCall(serviceName(), kPath, kInterface, QStringLiteral("GetCapabilities"));
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        const QDBusPendingReply<QStringList> reply = *call;
        if (reply.isError()) {
            // Nobody answers: every waiting message fails alike, and the next one asks again,
            // as a server may have started meanwhile.
            m_markup = Markup::Unknown;
            // State and queue are reset before any signal goes out: a receiver that calls send()
            // from notShown starts a new query with a new queue, and the list looped over here
            // stays unchanged.
            const QList<Message> waiting = std::exchange(m_waiting, {});
            for (const Message &message : waiting)
                emit notShown(message, reply.error().message());
            return;
        }
        m_markup = reply.value().contains(QStringLiteral("body-markup")) ? Markup::Read : Markup::Plain;
        const QList<Message> waiting = std::exchange(m_waiting, {});
        for (const Message &message : waiting)
            notify(message);
    });
}

void DesktopNotifier::notify(const Message &message)
{
    QDBusMessage call = QDBusMessage::createMethodCall(serviceName(), kPath, kInterface, QStringLiteral("Notify"));
    const QString body = m_markup == Markup::Read ? message.text.toHtmlEscaped() : message.text;
    // The C++ types make up the call's D-Bus signature, hence the uint and qint32 casts. Id 0 asks
    // for a new notification, not the replacement of an earlier one.
    call << m_appName << uint(0) << m_iconName << message.title << body << QStringList() << QVariantMap()
         << qint32(message.timeoutMs);
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    // The message is captured by copy, since the caller's may be gone when the reply arrives.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, message](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        const QDBusPendingReply<uint> reply = *call;
        if (reply.isError())
            emit notShown(message, reply.error().message());
        else
            emit shown(message, reply.value());
    });
}
