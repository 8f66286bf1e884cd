/*
 * Watches nothing: start() just reports success, stop() has no effect, and the receiver is merely
 * stored.
 */
#include "devicewatcher.h"

DeviceWatcher::DeviceWatcher(QObject *parent)
    : QObject(parent)
{
}

DeviceWatcher::~DeviceWatcher() = default;

void DeviceWatcher::appendEventReceiver(QObject *receiver)
{
    m_receiver = receiver;
}

bool DeviceWatcher::start()
{
    return true;
}

void DeviceWatcher::stop()
{
}
