/*
 * Spins the event loop until a deadline 10 ms away, then once more so events run even if it had
 * already passed, counting calls atomically.
 */
#include "delay.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QTime>

namespace {
QAtomicInt g_calls;
}

void delay()
{
    g_calls.fetchAndAddRelaxed(1);
    const QTime deadline = QTime::currentTime().addMSecs(10);
    while (QTime::currentTime() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

namespace ScanDelay {
int callCount()
{
    return g_calls.loadRelaxed();
}
} // namespace ScanDelay
