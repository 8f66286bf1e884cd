#pragma once

#include <QFile>
#include <QString>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// Runs the rest of a scope as an ordinary user ("nobody"), the way a person without
// administrator rights runs the program; the rights of root come back when it ends (the
// saved user id stays root, so the switch back is allowed). Only root can switch: isActive()
// tells whether the test can go on. The sandbox root is opened for passing through, since a
// temporary folder is its owner's alone; anything the user must write the test opens itself.
class OrdinaryUser
{
public:
    explicit OrdinaryUser(const QString &sandboxRoot)
    {
        const struct passwd *nobody = ::getpwnam("nobody");
        if (::geteuid() != 0 || !nobody)
            return;
        ::chmod(QFile::encodeName(sandboxRoot).constData(), 0711);
        if (::setresgid(nobody->pw_gid, nobody->pw_gid, 0) != 0)
            return;
        if (::setresuid(nobody->pw_uid, nobody->pw_uid, 0) != 0) {
            ::setresgid(0, 0, 0);
            return;
        }
        m_active = true;
    }
    ~OrdinaryUser()
    {
        if (m_active && ::setresuid(0, 0, 0) == 0)
            ::setresgid(0, 0, 0);
    }
    OrdinaryUser(const OrdinaryUser &) = delete;
    OrdinaryUser &operator=(const OrdinaryUser &) = delete;

    bool isActive() const { return m_active; }

    // Lets every user write in a folder (or a file) of the sandbox; call it before the switch.
    static bool openToAll(const QString &path) { return ::chmod(QFile::encodeName(path).constData(), 0777) == 0; }

private:
    bool m_active = false;
};
