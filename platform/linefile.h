#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The program's own line files in the application folder (the threat history, the exclusion
// lists): lines of fields joined by "$@", UTF-8.
namespace Platform {

// The lines of a file in order, each without its line break ("\n" or "\r\n"); a last line
// without one still counts. Only a regular file is read: a named pipe, a device or a
// symbolic link put in its place is not opened (or opened without waiting and left), so it
// can never block the start. A missing or unreadable file gives none.
QList<QByteArray> readLines(const QString &path);

// What joins the fields of a line; encodeField() never lets a field hold it.
constexpr char kFieldSeparator[] = "$@";
// Field `index` (from 0) of a line, decoded; empty when the line has fewer fields.
QString fieldAt(const QByteArray &line, int index);

// One field of such a line, for a path (or any name) as Platform::nameFromBytes gives it.
//
// Written as it is whenever the plain form can hold it, which is every valid UTF-8 text
// without a line break, without "$@" and not starting with the escape prefix below: such a
// field is its UTF-8 bytes, unchanged.
//
// Anything else is written as "/dev/null/" followed by its bytes with every byte outside
// printable ASCII, "%" and "$" written as %XX (two uppercase hexadecimal digits). That form
// holds no line break and no "$@", and a reader that does not know it sees an absolute path
// under /dev/null, which is never a folder: the path names no file, so such a reader can
// neither show nor delete another file through it. A field that starts with the prefix and
// holds a malformed %-sequence keeps that sequence as it is.
QByteArray encodeField(const QString &text);
QString decodeField(const QByteArray &field);

} // namespace Platform
