#include "commandrunner.h"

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
    if (word.contains(QLatin1Char('/'))) {
        const QFileInfo info(word);
        return info.isFile() && info.isExecutable() ? info.absoluteFilePath() : QString();
    }
    if (!m_companionFolder.isEmpty()) {
        const QFileInfo companion(QDir(m_companionFolder).filePath(word));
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

    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, words, QIODevice::ReadWrite);
    if (!process.waitForStarted(m_timeoutMs))
        return;
    if (!process.waitForFinished(m_timeoutMs)) {
        process.kill();
        process.waitForFinished(-1);
    }
}
