#include "processguard.h"

#include "commandrunner.h"
#include "platform/atomicfile.h"
#include "platform/systempaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace CommandLine {

QString companion(const QString &appLocation, const QString &fileName)
{
    if (appLocation.isEmpty())
        return QString();
    // Quoting comes last and covers the whole path, so a folder with a blank, such as C:\My Tools,
    // stays one word when the runner splits the line.
    return CommandRunner::quoted(Platform::nativePath(appLocation + QLatin1Char('\\') + fileName));
}

} // namespace CommandLine

namespace {

const char kSeparator[] = "$#";

} // namespace

QString ProcessGuard::listFilePath(const QString &appLocation)
{
    if (appLocation.isEmpty())
        return QString();
    return Platform::nativePath(appLocation + QLatin1Char('\\') + listFileName());
}

QString ProcessGuard::listerCommand(const QString &appLocation)
{
    return CommandLine::companion(appLocation, listerFileName());
}

ProcessGuard::Record ProcessGuard::parseLine(const QByteArray &line)
{
    const QStringList fields = QString::fromUtf8(line).split(QLatin1String(kSeparator));
    Record record;
    // "C:\a.exe$#12\n" gives the path "C:\a.exe" and the field "12\n"; fields after the second are
    // ignored.
    record.path = fields.value(0);
    if (fields.size() > 1) {
        record.pidField = fields.at(1);
        record.hasPid = true;
    }
    return record;
}

QString ProcessGuard::pidNumber(const QString &pidField)
{
    const qint64 pid = Platform::processNumber(pidField.trimmed());
    return pid > 0 ? QString::number(pid) : QString();
}

QString ProcessGuard::killCommand(const QString &pidField)
{
    const QString pid = pidNumber(pidField);
    if (pid.isEmpty())
        return QString();
    return QStringLiteral("taskkill /pid ") + pid + QStringLiteral(" /f");
}

QStringList ProcessGuard::killListImageNames()
{
    return {QStringLiteral("hkcmd.exe"),      QStringLiteral("igfxtray.exe"), QStringLiteral("igfxpers.exe"),
            QStringLiteral("wscript.exe"),    QStringLiteral("movies.exe"),   QStringLiteral("Photo.exe"),
            QStringLiteral("New Folder.exe"), QStringLiteral("RegSvr.exe")};
}

QStringList ProcessGuard::killListCommands()
{
    QStringList commands;
    const QStringList names = killListImageNames();
    for (const QString &name : names)
        commands << imageKillCommand(name);
    return commands;
}

QString ProcessGuard::imageKillCommand(const QString &imageName)
{
    return QStringLiteral("taskkill /im ") + CommandRunner::quoted(imageName) + QStringLiteral(" /f");
}

ProcessGuard::CheckResult ProcessGuard::check(const QString &listFile, const Verdict &verdict, const Killer &killer)
{
    CheckResult result;
    if (listFile.isEmpty()) {
        result.error = QStringLiteral("no application folder");
        return result;
    }
    QFile file(listFile);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        result.error = file.errorString();
        QFile::remove(listFile);
        return result;
    }
    result.ok = true;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        // A failed read returns no bytes and may never reach the end of the file, so without this
        // exit the loop could spin. A blank line still holds its "\n" and is counted.
        if (line.isEmpty() && file.error() != QFileDevice::NoError)
            break;
        ++result.lines;
        const Record record = parseLine(line);
        if (!verdict(record.path))
            continue;
        ++result.malicious;
        killer(record.pidField);
    }
    file.close();
    file.remove();
    return result;
}

QByteArray ProcessGuard::listLine(const RunningProcess &process)
{
    // The reader splits at every "$#" and ends a line at a line break: a path holding either
    // would hand it a wrong path and a wrong process number (a file named "a$#1" could end
    // process 1).
    if (process.path.isEmpty() || process.path.contains(QLatin1String(kSeparator))
        || process.path.contains(QLatin1Char('\n')) || process.path.contains(QLatin1Char('\r')))
        return QByteArray();
    return process.path.toUtf8() + kSeparator + QByteArray::number(process.pid) + '\n';
}

bool ProcessGuard::writeList(const QString &listFile, const QList<RunningProcess> &processes, QString *error)
{
    QByteArray content;
    // A process that the format cannot carry adds no bytes and is left out; with no processes at
    // all an empty list is written.
    for (const RunningProcess &process : processes)
        content += listLine(process);
    return Platform::writeFileAtomically(listFile, content, error);
}
