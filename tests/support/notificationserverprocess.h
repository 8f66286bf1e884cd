#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QStringList>

#include <utility>

// The tests' notification server (notification_server) as a process on the session bus of
// the test, and what it has been sent.
class NotificationServerProcess
{
public:
    ~NotificationServerProcess() { stop(); }

    // False when it did not come to hold the name within a few seconds.
    bool start(const QStringList &arguments = {})
    {
        m_process.start(QStringLiteral(NOTIFICATION_SERVER_PROGRAM), arguments);
        if (!m_process.waitForStarted(10000))
            return false;
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(10000))
                return false;
        }
        return m_process.readLine() == "ready\n";
    }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished(10000);
    }

    // The notifications received that were not taken yet, once there are at least count of
    // them or waitMs have passed; the window's events are processed meanwhile, as a sender
    // answers only through them.
    QList<QJsonObject> take(int count, int waitMs = 10000)
    {
        QDeadlineTimer deadline(waitMs);
        while (m_received.size() < count && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            m_process.waitForReadyRead(20);
            while (m_process.canReadLine())
                m_received << QJsonDocument::fromJson(m_process.readLine()).object();
        }
        return std::exchange(m_received, {});
    }
    QString errors() { return QString::fromLocal8Bit(m_process.readAllStandardError()); }

private:
    QProcess m_process;
    QList<QJsonObject> m_received;
};
