#include "dialogs.h"

#include <QMessageBox>
#include <QQueue>

namespace {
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
bool g_recordMessages = false;
QStringList &messages()
{
    static QStringList list;
    return list;
}
bool g_recordBalloons = false;
QStringList &balloons()
{
    static QStringList list;
    return list;
}
} // namespace

namespace Dialogs {

QString getExistingDirectory(QWidget *parent, const QString &caption, const QString &dir,
                             QFileDialog::Options options)
{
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

void information(const QString &text)
{
    if (g_recordMessages) {
        messages() << text;
        return;
    }
    QMessageBox box(QMessageBox::Information, QObject::tr("Brevald Antivirus"), text, QMessageBox::Ok);
    box.exec();
}

void setNextDirectory(const QString &answer) { nextDirectories().enqueue(answer); }
void setNextFileName(const QString &answer) { nextFileNames().enqueue(answer); }
void setRecording(bool on) { g_recordMessages = on; }

QStringList takeMessages()
{
    QStringList result = messages();
    messages().clear();
    return result;
}

} // namespace Dialogs

namespace Notifications {

void record(const QString &message)
{
    if (g_recordBalloons)
        balloons() << message;
}

void setRecording(bool on) { g_recordBalloons = on; }

QStringList take()
{
    QStringList result = balloons();
    balloons().clear();
    return result;
}

} // namespace Notifications
