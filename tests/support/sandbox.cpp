#include "sandbox.h"

#include "platform/userfolders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#ifndef BREVALD_TEST_APPDIR
#error "BREVALD_TEST_APPDIR must name the build's application folder"
#endif

QString Sandbox::buildAppDir()
{
    return QStringLiteral(BREVALD_TEST_APPDIR);
}

Sandbox::Sandbox(const QString &programName, bool seedShippedData)
{
    m_hadPreviousRoot = qEnvironmentVariableIsSet("BREVALD_SYSROOT");
    m_previousRoot = qgetenv("BREVALD_SYSROOT");
    qputenv("BREVALD_SYSROOT", QFile::encodeName(m_dir.path()));
    // Remembered verdicts need a file's times a minute or more in the past; a test that
    // makes its files needs them only a moment old (a test of the window itself unsets it).
    qputenv("BREVALD_VERDICT_WINDOW_MS", "2000");

    for (const char *folder : {"etc", "usr/bin", "tmp", "run"})
        QDir(m_dir.path()).mkpath(QString::fromLatin1(folder));
    const QString user = home();
    for (const char *folder : {"Desktop", "Downloads", "Documents", ".config/autostart", ".local/share"})
        QDir(user).mkpath(QString::fromLatin1(folder));

    const QString name
        = programName.isEmpty() ? QFileInfo(QCoreApplication::applicationFilePath()).fileName() : programName;
    m_appDir = user + QStringLiteral("/.local/share/") + name;
    QDir().mkpath(m_appDir + QStringLiteral("/config"));
    if (seedShippedData) {
        const QString source = buildAppDir();
        for (const char *file : {"config/signature.db", "version.ini", "hosts.txt"}) {
            const QString rel = QString::fromLatin1(file);
            QFile::copy(source + QLatin1Char('/') + rel, m_appDir + QLatin1Char('/') + rel);
        }
    }
}

// Runs before m_dir is destroyed, so the variable no longer names the folder when it is deleted.
Sandbox::~Sandbox()
{
    if (m_hadPreviousRoot)
        qputenv("BREVALD_SYSROOT", m_previousRoot);
    else
        qunsetenv("BREVALD_SYSROOT");
}

QString Sandbox::home() const
{
    return m_dir.path() + QStringLiteral("/home/") + Platform::userName();
}

QString Sandbox::writeFile(const QString &relativeToRoot, const QByteArray &content) const
{
    const QString path = m_dir.path() + QLatin1Char('/') + relativeToRoot;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(content);
    return path;
}

QProcessEnvironment Sandbox::environment() const
{
    // Starts from the real environment, so that PATH and the like still work for the child.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("BREVALD_SYSROOT"), m_dir.path());
    // A platform chosen by the caller is kept; without one the child runs offscreen and needs no
    // display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"),
               env.value(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen")));
    // Our own code finds everything through the sandbox; Qt and the libraries below it look
    // at these, so they get the sandbox too: no cache, runtime file or tray of the real
    // session is reached.
    const QString runtime = m_dir.path() + QStringLiteral("/run/user/") + QString::number(::geteuid());
    // The runtime folder has to belong to the user and be closed to others, mode 0700, or Qt
    // complains about it.
    QDir().mkpath(runtime);
    ::chmod(QFile::encodeName(runtime).constData(), 0700);
    env.insert(QStringLiteral("HOME"), home());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home() + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home() + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home() + QStringLiteral("/.cache"));
    // Without the address, a D-Bus library may look for a socket in XDG_RUNTIME_DIR, which now
    // lies in the sandbox.
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    return env;
}
