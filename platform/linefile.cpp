#include "linefile.h"

#include <QFile>

namespace Platform {

QStringList readUtf8Lines(const QString &path)
{
    QStringList lines;
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly))
        return lines;
    while (!in.atEnd()) {
        QByteArray line = in.readLine();
        // The line break never belongs to the content: kept, it would be written back inside
        // the last field and the line would split in two at the next read.
        if (line.endsWith('\n'))
            line.chop(1);
        if (line.endsWith('\r'))
            line.chop(1);
        lines << QString::fromUtf8(line);
    }
    return lines;
}

} // namespace Platform
