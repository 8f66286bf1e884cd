#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

// A private copy of "the system" for one test: every platform location (registry, /home,
// /etc/hosts, /usr/bin, the user folders, the runtime folder) lives under root(), and the
// application folder of the given program name sits in the sandboxed user's data folder,
// seeded with the shipped data of the build. Nothing a test does reaches the real machine.
// Verdicts are remembered for files two seconds old (BREVALD_VERDICT_WINDOW_MS), not only
// past the system's writeback window; a test of that window unsets it.
class Sandbox
{
public:
    // programName: base name of the executable whose application folder is prepared
    // (by default the running test's own, so Platform::appLocation() finds it).
    explicit Sandbox(const QString &programName = QString(), bool seedShippedData = true);
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    bool isValid() const { return m_dir.isValid(); }
    QString root() const { return m_dir.path(); }
    // The application folder (no trailing slash).
    QString appDir() const { return m_appDir; }
    QString home() const;
    // Writes a file (creating folders); returns its absolute path.
    QString writeFile(const QString &relativeToRoot, const QByteArray &content) const;
    // Environment for child processes started by the test: the same sandbox.
    QProcessEnvironment environment() const;

    // The build's application folder with the shipped data and companions.
    static QString buildAppDir();

private:
    QTemporaryDir m_dir;
    QString m_appDir;
    QByteArray m_previousRoot;
    bool m_hadPreviousRoot = false;
};
