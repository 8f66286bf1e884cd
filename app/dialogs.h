#pragma once

#include <QFileDialog>
#include <QList>
#include <QString>
#include <QStringList>

class QWidget;

// Every modal dialog the window opens goes through here, so tests can pre-answer them:
// a queued answer is taken instead of opening the dialog.
namespace Dialogs {

QString getExistingDirectory(QWidget *parent, const QString &caption, const QString &dir, QFileDialog::Options options);
QString getOpenFileName(QWidget *parent, const QString &caption, const QString &dir, const QString &filter = QString());
QStringList getOpenFileNames(QWidget *parent, const QString &caption, const QString &dir,
                             const QString &filter = QString());
// Information box without a parent, titled "Brevald Antivirus", single OK button.
void information(const QString &text);
// Warning box without a parent, titled "Brevald Antivirus", single OK button: for what a
// person asked for and did not get.
void warning(const QString &text);

// Yes/No box titled "Brevald Antivirus", No by default: true for Yes.
bool confirm(QWidget *parent, const QString &text);

// Test seams.
void setNextConfirmation(bool answer);
void setNextDirectory(const QString &answer); // an empty answer stands for Cancel
void setNextFileName(const QString &answer); // an empty answer stands for Cancel
// For the multi-file dialog; a queued single name answers it too.
void setNextFileNames(const QStringList &answer); // an empty list stands for Cancel
// Texts of the message boxes shown since the last call; while recording, boxes are not shown.
void setRecording(bool on);
QStringList takeMessages();

} // namespace Dialogs

class QSystemTrayIcon;

// Tray balloons, recorded for tests.
namespace Notifications {
// Tells the person at the desktop, with the information icon for 10 s: as a balloon of the
// tray icon where the desktop has a notification area, else as a desktop notification, and
// where neither reaches anybody as a line of the "brevald.app" log category (info).
void show(QSystemTrayIcon *tray, const QString &title, const QString &message);

struct Balloon
{
    QString title;
    QString message;
};
void record(const QString &message, const QString &title = QString());
void setRecording(bool on);
// The messages, or the whole balloons, shown since the last take; either call empties both.
QStringList take();
QList<Balloon> takeBalloons();
// Whether the desktop has a notification area to hold the tray icon: the desktop's answer,
// unless a test has given its own with setTrayAvailable (clearTrayAvailable drops it).
bool trayAvailable();
void setTrayAvailable(bool available);
void clearTrayAvailable();
} // namespace Notifications
