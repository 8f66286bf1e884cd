#pragma once

#include <QString>
#include <QStringList>

// The files behind the Exclude tab, "config/excludeFolder.txt" and "config/excludeFile.txt":
// one entry per line followed by "$@", in the order of the list, UTF-8. An entry is a path as
// Platform::nameFromBytes gives it; one the plain form cannot carry is written in the escaped
// form of Platform::encodeField.
namespace ExclusionLists {

QString folderListFile(const QString &appLocation);
QString fileListFile(const QString &appLocation);

// The entries of a file in order, duplicates kept; a missing or unreadable file gives none.
QStringList read(const QString &file);

// Rewrites the whole file. The new content replaces the old only once it is completely on
// disk, so a failed write leaves the previous list intact; *error then says why.
bool write(const QString &file, const QStringList &entries, QString *error = nullptr);

// One line without its line break: the text before the first "$@", or the whole line.
QString parseLine(const QByteArray &line);

} // namespace ExclusionLists
