/*
 * Turns a list of entries into separator-terminated lines and back. write() builds the whole text
 * in memory before handing it over in one piece, and read() takes the first field of each line
 * through parseLine(). Nothing is kept between calls.
 */
#include "exclusionlists.h"

#include "platform/atomicfile.h"
#include "platform/linefile.h"

namespace ExclusionLists {

QString folderListFile(const QString &appLocation)
{
    return appLocation + QStringLiteral("/config/excludeFolder.txt");
}

QString fileListFile(const QString &appLocation)
{
    return appLocation + QStringLiteral("/config/excludeFile.txt");
}

QString parseLine(const QByteArray &line)
{
    return Platform::fieldAt(line, 0);
}

QStringList read(const QString &file)
{
    const QList<QByteArray> lines = Platform::readLines(file);
    QStringList entries;
    entries.reserve(lines.size());
    for (const QByteArray &line : lines)
        entries << parseLine(line);
    return entries;
}

bool write(const QString &file, const QStringList &entries, QString *error)
{
    // An empty list leaves this empty, and the file is still rewritten.
    QByteArray content;
    for (const QString &entry : entries)
        content += Platform::encodeField(entry) + Platform::kFieldSeparator + '\n';
    return Platform::writeFileAtomically(file, content, error);
}

} // namespace ExclusionLists
