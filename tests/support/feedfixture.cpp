#include "feedfixture.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

namespace FeedFixture {

bool hasProgram(const QString &name)
{
    return !QStandardPaths::findExecutable(name).isEmpty();
}

QByteArray run(const QString &program, const QStringList &arguments, const QString &folder, QString *error,
               const QByteArray &input)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(program, arguments);
    if (!process.waitForStarted(30000)) {
        *error = program + QStringLiteral(" did not start");
        return QByteArray();
    }
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(process.readAllStandardError());
        process.kill();
        process.waitForFinished();
        return QByteArray();
    }
    QByteArray output = process.readAllStandardOutput();
    return output.isNull() ? QByteArray("") : output;
}

QString buildContainer(const QString &folder, const QString &name, QString *error)
{
    // sigtool packs every NAME.* file of the working folder, wants a COPYING file beside
    // them and asks for the builder's name on its input; --datadir keeps it from looking
    // for an installed database to number the new one after.
    QFile copying(QDir(folder).filePath(QStringLiteral("COPYING")));
    if (!copying.exists() && !(copying.open(QIODevice::WriteOnly) && copying.write("test feed\n") > 0)) {
        *error = QStringLiteral("cannot write COPYING");
        return QString();
    }
    copying.close();
    const QString container = name + QStringLiteral(".cud");
    if (run(QStringLiteral("sigtool"),
            {QStringLiteral("--build=") + container, QStringLiteral("--unsigned"), QStringLiteral("--cvd-version=1"),
             QStringLiteral("--datadir=") + folder},
            folder, error, "tester\n")
            .isNull())
        return QString();
    return QDir(folder).filePath(container);
}

} // namespace FeedFixture
