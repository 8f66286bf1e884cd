#pragma once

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

} // namespace DeviceCleaner
