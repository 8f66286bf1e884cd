#include "exclusionlists.h"

#include "platform/atomicfile.h"

#include <QFile>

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
    QStringList entries;
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return entries;
    while (!in.atEnd()) {
        QByteArray line = in.readLine();
        // The line break never belongs to the entry: kept, a line without "$@" would be
        // written back as two lines and the list would grow by an empty entry each time.
        if (line.endsWith('\n'))
            line.chop(1);
        if (line.endsWith('\r'))
            line.chop(1);
        entries << parseLine(QString::fromUtf8(line));
    }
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
