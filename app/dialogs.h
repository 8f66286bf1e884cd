#pragma once

#include <QFileDialog>
#include <QString>
#include <QStringList>

class QWidget;

// Every modal dialog the window opens goes through here, so tests can pre-answer them:
// a queued answer is taken instead of opening the dialog.
namespace Dialogs {

QString getExistingDirectory(QWidget *parent, const QString &caption, const QString &dir,
                             QFileDialog::Options options);
QString getOpenFileName(QWidget *parent, const QString &caption, const QString &dir,
                        const QString &filter = QString());
// Information box without a parent, titled "Brevald Antivirus", single OK button.
void information(const QString &text);

// Test seams.
void setNextDirectory(const QString &answer);   // an empty answer stands for Cancel
void setNextFileName(const QString &answer);    // an empty answer stands for Cancel
// Texts of the message boxes shown since the last call; while recording, boxes are not shown.
void setRecording(bool on);
QStringList takeMessages();

} // namespace Dialogs

// Tray balloons, recorded for tests.
namespace Notifications {
void record(const QString &message);
void setRecording(bool on);
QStringList take();
} // namespace Notifications
