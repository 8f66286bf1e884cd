#include "devicecleaner.h"

#include "commandrunner.h"
#include "platform/interpreterline.h"

#include <QFileInfo>
#include <QStringList>

namespace DeviceCleaner {

namespace {

const char *const kRows[kRowCount] = {
    "dir /a & attrib *. -h -s /s /d",
    "DEL /F /S /Q /A autorun.inf",
    "DEL /F /S /Q /A *.exe",
    "DEL /F /S /Q /A *.lnk",
    "DEL /F /S /Q /A *.vba & DEL /F /S /Q /A *.vbs & DEL /F /S /Q /A *.vbe",
    "DEL /F /S /Q /A *.ini",
    "DEL /F /S /Q /A thumbs.db & DEL /F /S /Q /A RECYCLER.exe",
};

} // namespace

QString driveWord(const QString &device)
{
    QString drive = device;
    if (drive.size() > 1 && drive.endsWith(QLatin1Char('/')))
        drive.chop(1);
    if (drive.isEmpty())
        return QString();
    // A volume label is chosen by whoever formatted the stick and becomes the mount point:
    // it must not be able to add words of its own to the command line.
    const QString quoted = CommandRunner::quoted(drive, CommandRunner::Quote::Always);
    const QStringList words = CommandRunner::splitCommand(Platform::interpreterProgram() + QLatin1Char(' ') + quoted);
    if (words.size() != 2 || words.at(1) != drive)
        return QString();
    return quoted;
}

QString autorunPath(const QString &device)
{
    return device + QStringLiteral("autorun.inf");
}

bool hasAutorun(const QString &device)
{
    const QFileInfo info(autorunPath(device));
    return info.exists() && !info.isDir();
}

QString interpreterCall(const QString &device, int row)
{
    if (row < 0 || row >= kRowCount)
        return QString();
    const QString drive = driveWord(device);
    if (drive.isEmpty())
        return QString();
    return Platform::interpreterLine(drive, QLatin1String(kRows[row]));
}

QByteArray keptBackLine(const QByteArray &path, const QString &reason)
{
    QString oneLine = reason;
    oneLine.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return path.toBase64() + '\t' + oneLine.toUtf8() + '\n';
}

QList<KeptBack> parseKeptBack(const QByteArray &text)
{
    QList<KeptBack> files;
    const QList<QByteArray> lines = text.split('\n');
    for (const QByteArray &line : lines) {
        const int tab = line.indexOf('\t');
        if (tab <= 0)
            continue;
        const QByteArray::FromBase64Result path
            = QByteArray::fromBase64Encoding(line.left(tab), QByteArray::AbortOnBase64DecodingErrors);
        if (path)
            files.append({path.decoded, QString::fromUtf8(line.mid(tab + 1))});
    }
    return files;
}

QString keptBackText(const QList<KeptBack> &files)
{
    if (files.isEmpty())
        return QString();
    QStringList reasons;
    for (const KeptBack &file : files) {
        if (!reasons.contains(file.reason))
            reasons << file.reason;
    }
    const QString count = files.size() == 1 ? QStringLiteral("1 file was kept back on the device")
                                            : QStringLiteral("%1 files were kept back on the device").arg(files.size());
    return count + QStringLiteral(": ") + reasons.join(QStringLiteral("; "));
}

} // namespace DeviceCleaner
