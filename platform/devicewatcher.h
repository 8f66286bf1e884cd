#pragma once

#include <QObject>
#include <QSet>
#include <QString>

class QSocketNotifier;
class QFile;

// Reports storage devices as they arrive. The Unix face watches the kernel's mount table and
// emits deviceAdded once for every newly mounted volume of a removable block device, with its
// mount point followed by "/".
class DeviceWatcher : public QObject
{
    Q_OBJECT
public:
    explicit DeviceWatcher(QObject *parent = nullptr);
    ~DeviceWatcher() override;

    // The receiver gets no events of its own here; the window uses only the signal.
    void appendEventReceiver(QObject *receiver);
    bool start();
    void stop();

signals:
    void deviceAdded(const QString &device);

private:
    QObject *m_receiver = nullptr;
};
