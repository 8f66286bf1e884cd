/*
 * Puts queues of prepared answers in front of Qt's modal dialogs, and recorders behind message
 * boxes and balloons. An asking function first dequeues an answer and opens the real dialog only
 * when its queue is empty, so answers are used up in the order they were set. The two recorders
 * differ: a recorded message box is not opened, while a recorded balloon is still delivered.
 * Delivery tries the tray icon, then the desktop notifier, then the log. The queues, lists and
 * switches are process-wide and unlocked, so answers left over from one caller reach the next.
 */
#include "dialogs.h"

#include "platform/desktopnotifier.h"
#include "platform/logging.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPointer>
#include <QQueue>
#include <QSystemTrayIcon>

namespace {
// A function-local static is built on first use, so it does not depend on the initialisation order
// of other files' globals.
QQueue<QString> &nextDirectories()
{
    static QQueue<QString> queue;
    return queue;
}
QQueue<QString> &nextFileNames()
{
    static QQueue<QString> queue;
    return queue;
}
QQueue<QStringList> &nextFileNameLists()
{
    static QQueue<QStringList> queue;
    return queue;
}
QQueue<bool> &nextConfirmations()
{
    static QQueue<bool> queue;
    return queue;
}
bool g_recordMessages = false;
QStringList &messages()
{
    static QStringList list;
    return list;
}
bool g_recordBalloons = false;
enum class TrayAnswer { Desktop, Present, Absent };
TrayAnswer g_trayAnswer = TrayAnswer::Desktop;
QList<Notifications::Balloon> &balloons()
{
    static QList<Notifications::Balloon> list;
    return list;
}
} // namespace

namespace Dialogs {

QString getExistingDirectory(QWidget *parent, const QString &caption, const QString &dir, QFileDialog::Options options)
{
    // The test is on the queue, not on the answer: a queued empty string is returned as well, and
    // no dialog opens.
    if (!nextDirectories().isEmpty())
        return nextDirectories().dequeue();
    return QFileDialog::getExistingDirectory(parent, caption, dir, options);
}

QString getOpenFileName(QWidget *parent, const QString &caption, const QString &dir, const QString &filter)
{
    if (!nextFileNames().isEmpty())
        return nextFileNames().dequeue();
    return QFileDialog::getOpenFileName(parent, caption, dir, filter);
}

QStringList getOpenFileNames(QWidget *parent, const QString &caption, const QString &dir, const QString &filter)
{
    if (!nextFileNameLists().isEmpty())
        return nextFileNameLists().dequeue();
    // Whole lists go first; a single name is used only when no list waits. It comes from the queue
    // getOpenFileName also reads, so whichever is called first takes it.
    if (!nextFileNames().isEmpty()) {
        const QString single = nextFileNames().dequeue();
        // An empty name must become an empty list: "a.txt" gives {"a.txt"}, but "" gives {} and
        // not {""}, which a caller would count as one chosen file.
        return single.isEmpty() ? QStringList() : QStringList {single};
    }
    return QFileDialog::getOpenFileNames(parent, caption, dir, filter);
}

namespace {
void showBox(QMessageBox::Icon icon, const QString &text)
{
    if (g_recordMessages) {
        // Only the text is kept, so a recorded warning cannot be told from an information.
        messages() << text;
        return;
    }
    QMessageBox box(icon, QObject::tr("Brevald Antivirus"), text, QMessageBox::Ok);
    box.exec();
}
} // namespace

void information(const QString &text)
{
    showBox(QMessageBox::Information, text);
}
void warning(const QString &text)
{
    showBox(QMessageBox::Warning, text);
}

bool confirm(QWidget *parent, const QString &text)
{
    if (!nextConfirmations().isEmpty())
        return nextConfirmations().dequeue();
    return QMessageBox::question(parent, QObject::tr("Brevald Antivirus"), text, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No)
        == QMessageBox::Yes;
}

void setNextConfirmation(bool answer)
{
    nextConfirmations().enqueue(answer);
}

void setNextDirectory(const QString &answer)
{
    nextDirectories().enqueue(answer);
}
void setNextFileName(const QString &answer)
{
    nextFileNames().enqueue(answer);
}
void setNextFileNames(const QStringList &answer)
{
    nextFileNameLists().enqueue(answer);
}
void setRecording(bool on)
{
    g_recordMessages = on;
}

QStringList takeMessages()
{
    // The recording switch is left as it is; only the list starts afresh.
    QStringList result = messages();
    messages().clear();
    return result;
}

} // namespace Dialogs

namespace Notifications {

namespace {

constexpr int kShownMs = 10000;

void log(const QString &title, const QString &message, const QString &why)
{
    // The texts are passed as arguments, not as the format, so a percent sign in a message is
    // printed literally.
    qCInfo(lcApp, "%s: %s (not shown: %s)", qUtf8Printable(title), qUtf8Printable(message), qUtf8Printable(why));
}

// One for the program, made at its first message; the application owns it.
DesktopNotifier *desktopNotifier()
{
    // QPointer turns null when the application deletes its child, so a later application object
    // gets a new notifier instead of a dangling pointer.
    static QPointer<DesktopNotifier> notifier;
    if (!notifier && QCoreApplication::instance()) {
        notifier = new DesktopNotifier(QObject::tr("Brevald Antivirus"), QStringLiteral("brevald"),
                                       QCoreApplication::instance());
        // Covers failures the notifier reports by signal, which show() cannot learn from send()'s
        // result.
        QObject::connect(
            notifier, &DesktopNotifier::notShown, notifier,
            [](const DesktopNotifier::Message &message, const QString &why) { log(message.title, message.text, why); });
    }
    return notifier;
}

} // namespace

void show(QSystemTrayIcon *tray, const QString &title, const QString &message)
{
    // Recorded before a route is chosen, so the entry exists however delivery ends. Note the
    // order: message first, then title.
    record(message, title);
    if (tray && trayAvailable()) {
        tray->showMessage(title, message, QSystemTrayIcon::Information, kShownMs);
        return;
    }
    // This reason stands only when there is no notifier; otherwise send() is given the string to
    // fill in.
    QString why = QStringLiteral("no application object");
    if (DesktopNotifier *notifier = desktopNotifier()) {
        if (notifier->send({title, message, kShownMs}, &why))
            return;
    }
    log(title, message, why);
}

void record(const QString &message, const QString &title)
{
    if (g_recordBalloons)
        balloons().append({title, message});
}

void setRecording(bool on)
{
    g_recordBalloons = on;
}

QStringList take()
{
    QStringList result;
    // The const view keeps the loop from detaching the shared list.
    for (const Balloon &balloon : qAsConst(balloons()))
        result << balloon.message;
    balloons().clear();
    return result;
}

QList<Balloon> takeBalloons()
{
    QList<Balloon> result;
    // Swapping with an empty list hands over the balloons and clears the store in one step.
    result.swap(balloons());
    return result;
}

bool trayAvailable()
{
    switch (g_trayAnswer) {
    case TrayAnswer::Present:
        return true;
    case TrayAnswer::Absent:
        return false;
    case TrayAnswer::Desktop:
        break;
    }
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void setTrayAvailable(bool available)
{
    g_trayAnswer = available ? TrayAnswer::Present : TrayAnswer::Absent;
}

void clearTrayAvailable()
{
    g_trayAnswer = TrayAnswer::Desktop;
}

} // namespace Notifications
