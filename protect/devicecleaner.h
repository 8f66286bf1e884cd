#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// What a newly arrived storage device gets: the interpreter lines that unhide its folders and,
// when it carries an "autorun.inf" in its top folder, delete that file and the program,
// script and shortcut files of the whole device.
//
// A device string is the volume's root path as the device watcher reports it: the mount point
// followed by "/".
namespace DeviceCleaner {

// Row 0 always runs; rows 1..kRowCount-1 only when the device carries an autorun file.
constexpr int kRowCount = 7;

// The mount point (the device string without its final "/"), in double quotes, written so
// that it reaches the interpreter as exactly one word whatever it holds. Empty when no such
// spelling exists; such a device gets no interpreter call at all.
QString driveWord(const QString &device);

// The device string immediately followed by "autorun.inf".
QString autorunPath(const QString &device);
// True when the top folder of the device holds an entry of that name that is not a folder.
bool hasAutorun(const QString &device);

// One interpreter call (Platform::interpreterLine): the row's commands run only when the
// drive could be made current. Empty for a row out of range or a device
// without a usable drive word.
QString interpreterCall(const QString &device, int row);

// Every file the interpreter deletes goes into the quarantine of the user running the window
// first. The window names its application folder in this environment variable, and in the
// other a file to which the interpreter appends one line per file it kept back (left on the
// device because the quarantine could not keep it).
constexpr char kQuarantineVariable[] = "BREVALD_QUARANTINE_OF";
constexpr char kKeptBackVariable[] = "BREVALD_KEPT_BACK_REPORT";

struct KeptBack
{
    QByteArray path;
    QString reason;
};
// A line of that file: Base64 of the path, a tab, the reason, a line break.
QByteArray keptBackLine(const QByteArray &path, const QString &reason);
// The lines of that file (malformed ones are passed over).
QList<KeptBack> parseKeptBack(const QByteArray &text);
// The end balloon's second line: how many files were kept back and why; empty for none.
QString keptBackText(const QList<KeptBack> &files);

} // namespace DeviceCleaner
