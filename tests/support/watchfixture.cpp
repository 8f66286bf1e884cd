/*
 * Fills a folder with small numbered files, stopping at the first that cannot be opened or
 * written; those made before it stay.
 */
#include "watchfixture.h"

#include <QDir>
#include <QFile>

namespace WatchFixture {

QString filePath(const QString &folder, int i)
{
    // Zero-padded to six digits, so f000010 sorts after f000009; from 1000000 on the names grow a
    // digit and f1000000 would sort before f999999.
    return folder + QStringLiteral("/f%1.bin").arg(i, 6, 10, QLatin1Char('0'));
}

bool fillFolder(const QString &folder, int count, QString *error)
{
    if (!QDir().mkpath(folder)) {
        if (error)
            *error = QStringLiteral("cannot make %1").arg(folder);
        return false;
    }
    for (int i = 0; i < count; ++i) {
        QFile file(filePath(folder, i));
        // Each content of its own, as real files have.
        if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray::number(i)) < 0) {
            if (error)
                *error = file.fileName() + QStringLiteral(": ") + file.errorString();
            return false;
        }
    }
    return true;
}

} // namespace WatchFixture
