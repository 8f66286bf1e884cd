#include "exclusionlists.h"

#include "platform/atomicfile.h"
#include "platform/linefile.h"

namespace {
const QLatin1String kSeparator("$@");
} // namespace

namespace ExclusionLists {

QString folderListFile(const QString &appLocation)
{
    return appLocation + QStringLiteral("/config/excludeFolder.txt");
}

QString fileListFile(const QString &appLocation)
{
    return appLocation + QStringLiteral("/config/excludeFile.txt");
}

QString parseLine(const QString &line)
{
    const int separator = line.indexOf(kSeparator);
    return separator < 0 ? line : line.left(separator);
}

QStringList read(const QString &file)
{
    const QStringList lines = Platform::readUtf8Lines(file);
    QStringList entries;
    entries.reserve(lines.size());
    for (const QString &line : lines)
        entries << parseLine(line);
    return entries;
}

WriteResult write(const QString &file, const QStringList &entries)
{
    QByteArray content;
    for (const QString &entry : entries)
        content += (entry + kSeparator).toUtf8() + '\n';
    WriteResult result;
    result.ok = Platform::writeFileAtomically(file, content, &result.message);
    return result;
}

} // namespace ExclusionLists
