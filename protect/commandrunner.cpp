#include "commandrunner.h"

#include "platform/locations.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

CommandRunner::CommandRunner(QString companionFolder, int timeoutMs)
    : m_companionFolder(std::move(companionFolder))
    , m_timeoutMs(timeoutMs)
{
}

QStringList CommandRunner::splitCommand(const QString &commandLine)
{
    return QProcess::splitCommand(commandLine);
}

QString CommandRunner::resolveProgram(const QString &word) const
{
    if (word.isEmpty())
        return QString();
    const QString installedFolder = QCoreApplication::instance() ? Platform::companionFolder() : QString();
    if (word.contains(QLatin1Char('/'))) {
        const QFileInfo info(word);
        if (info.isFile() && info.isExecutable())
            return info.absoluteFilePath();
        // Rules name a companion by the application folder, which holds only data on an
        // installed copy: the program is where the companions were installed. Only that
        // folder is redirected; any other missing path stays missing.
        if (m_companionFolder.isEmpty() || installedFolder.isEmpty()
            || QDir::cleanPath(info.absolutePath()) != QDir::cleanPath(QDir(m_companionFolder).absolutePath()))
            return QString();
        const QFileInfo installed(QDir(installedFolder).filePath(info.fileName()));
        return installed.isFile() && installed.isExecutable() ? installed.absoluteFilePath() : QString();
    }
    // The companions ship beside the executable; the data folder may be another place
    // (a user data folder found first), so the program's own folder is asked as well.
    QStringList folders;
    if (!m_companionFolder.isEmpty())
        folders << m_companionFolder;
    if (!installedFolder.isEmpty())
        folders << installedFolder;
    for (const QString &folder : qAsConst(folders)) {
        const QFileInfo companion(QDir(folder).filePath(word));
        if (companion.isFile() && companion.isExecutable())
            return companion.absoluteFilePath();
    }
    return QStandardPaths::findExecutable(word);
}

void CommandRunner::run(const QString &commandLine) const
{
    QStringList words = splitCommand(commandLine);
    if (words.isEmpty())
        return;
    const QString program = resolveProgram(words.takeFirst());
    if (program.isEmpty())
        return;

    // One limit for the whole command, starting included.
    const QDeadlineTimer deadline(m_timeoutMs);
    QProcess process;
    // Output goes nowhere instead of into a pipe nobody reads: a child that writes much
    // can neither stall on a full pipe nor fill our memory. Its input is empty, so a
    // child that reads it sees the end at once instead of waiting for the limit.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, words, QIODevice::ReadWrite);
    if (!process.waitForStarted(int(qMax<qint64>(0, deadline.remainingTime()))))
        return;
    if (!process.waitForFinished(int(qMax<qint64>(0, deadline.remainingTime())))) {
        process.kill();
        process.waitForFinished(-1);
    }
}
