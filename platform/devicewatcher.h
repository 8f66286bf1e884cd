#pragma once

#include <QHash>
#include <QObject>
#include <QString>

#include <memory>

class DeviceWatcherPrivate;

// Reports storage devices as they arrive. The Unix face watches the kernel's mount table and
// emits deviceAdded once for every newly mounted volume of a removable block device, with its
// mount point followed by "/". Volumes already mounted when the watch starts are not arrivals.
//
// The kernel's table (/proc/self/mounts) signals a change through poll (POLLPRI); a table that
// is an ordinary file, as in a sandbox, cannot signal, so it is read again on a timer and
// whenever rescan() is called.
class DeviceWatcher : public QObject
{
    Q_OBJECT
public:
    static constexpr int kFallbackIntervalMs = 1000;

    explicit DeviceWatcher(QObject *parent = nullptr);
    ~DeviceWatcher() override;

    // The receiver gets no events of its own here; the window uses only the signal.
    void appendEventReceiver(QObject *receiver);
    // Takes the volumes mounted now as known and starts watching. False when the table
    // cannot be read; the watch still runs and picks the table up once it can be read.
    bool start();
    void stop();
    bool isRunning() const { return m_running; }

public slots:
    // Reads the mount table again and reports the volumes that were not mounted before.
    void rescan();

signals:
    void deviceAdded(const QString &device);

private:
    bool readTable(QByteArray *text) const;

    QObject *m_receiver = nullptr;
    bool m_running = false;
    // How the face learns of a change of the table (devicewatcher_unix.cpp).
    std::unique_ptr<DeviceWatcherPrivate> d;
    // Volumes of the last reading: source and mount point -> source.
    QHash<QString, QString> m_mounted;
};
