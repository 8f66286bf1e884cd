#include "exclusionlists.h"

#include "platform/atomicfile.h"
#include "platform/linefile.h"

namespace {
const QByteArray kSeparator = QByteArrayLiteral("$@");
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

QString parseLine(const QByteArray &line)
{
    const int separator = line.indexOf(kSeparator);
    return Platform::decodeField(separator < 0 ? line : line.left(separator));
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
    QByteArray content;
    for (const QString &entry : entries)
        content += Platform::encodeField(entry) + kSeparator + '\n';
    return Platform::writeFileAtomically(file, content, error);
}

} // namespace ExclusionLists
