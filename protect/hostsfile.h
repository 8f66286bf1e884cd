#pragma once

#include <QByteArray>
#include <QString>

#include "platform/status.h"

// The program's share of the system hosts file: one block between a begin and an end
// marker line. Switching the protection on writes the block list into that block and
// switching it off removes the block; every other line of the file is kept as it is, so
// entries of the user or of other programs survive both.
//
// Writes replace the file atomically, and the first change keeps a copy of the original
// beside it (backupPath()). A file that needs no change is not written at all.
namespace HostsFile {

// ok: the file is as asked; error names the paths and the reason.
struct Result : Platform::Status
{
    bool changed = false; // the file was rewritten
};

extern const char beginMarker[];
extern const char endMarker[];

// Writes the block list, line for line, into the block (replacing an earlier block).
// A missing or unreadable block list gives an empty block and a result that is not ok.
Result enable(const QString &hostsPath, const QString &blockListPath);

// Removes the block; a file without it is left untouched.
Result disable(const QString &hostsPath);

QString backupPath(const QString &hostsPath);

// The block list of an application folder, which enable() copies into the hosts file.
QString blockListIn(const QString &appLocation);

// The pure edits, on file contents (exposed for tests).
QByteArray withBlock(const QByteArray &hosts, const QByteArray &blockList);
QByteArray withoutBlock(const QByteArray &hosts);

} // namespace HostsFile
