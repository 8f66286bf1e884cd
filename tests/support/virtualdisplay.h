#pragma once

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QElapsedTimer>

// An X server of the test's own (Xvfb) for programs started as a person starts them;
// -displayfd tells the display it took, so parallel tests never pick the same one.
class VirtualDisplay
{
public:
    static constexpr int kTimeoutMs = 30000;

    ~VirtualDisplay() { stop(); }

    static QString program() { return QStandardPaths::findExecutable(QStringLiteral("Xvfb")); }

    // False with the reason when the server did not come up.
    bool start(QString *error)
    {
        m_server.start(program(),
                       {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                        QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                        QStringLiteral("800x600x24")});
        if (!m_server.waitForStarted(kTimeoutMs)) {
            *error = QStringLiteral("Xvfb did not start");
            return false;
        }
        QElapsedTimer waited;
        waited.start();
        while (!m_server.canReadLine() && m_server.state() == QProcess::Running && waited.elapsed() < kTimeoutMs)
            m_server.waitForReadyRead(100);
        const QByteArray number = m_server.readLine().trimmed();
        if (number.isEmpty()) {
            *error = QString::fromLocal8Bit(m_server.readAllStandardError());
            return false;
        }
        m_display = QLatin1Char(':') + QString::fromLatin1(number);
        return true;
    }
    void stop()
    {
        if (m_server.state() == QProcess::NotRunning)
            return;
        m_server.terminate();
        if (!m_server.waitForFinished(kTimeoutMs))
            m_server.kill();
    }
    const QString &display() const { return m_display; }

private:
    QProcess m_server;
    QString m_display;
};
