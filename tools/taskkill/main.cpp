// taskkill: ends processes, in the two forms the window uses.
//
//   taskkill /im NAME /f   every process whose name, first argument's base name or program
//                          file's base name equals NAME: of every user when run by root,
//                          of this user otherwise
//   taskkill /pid N /f     the process N
//
// Anything else does nothing. Nothing is printed and the exit code is always 0: callers
// never look at the outcome. Plain POSIX, no libraries: it runs several times at every
// start of the window.
#include "platform/processnumber.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool optionIs(const char *arg, const char *name)
{
    return strcasecmp(arg, name) == 0;
}

std::string readSmallFile(const std::string &path)
{
    std::string content;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return content;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && content.size() < 65536)
        content.append(buffer, size_t(n));
    ::close(fd);
    return content;
}

std::string baseName(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool parsePid(const char *text, pid_t *pid)
{
    const long long value = Platform::processNumberOf(text, std::strlen(text));
    *pid = pid_t(value);
    return value > 0;
}

// Never the init process, never ourselves; 0 and negative numbers would address groups.
bool mayEnd(pid_t pid)
{
    return pid > 1 && pid != ::getpid();
}

bool processMatches(const std::string &dir, const std::string &name)
{
    const std::string cmdline = readSmallFile(dir + "/cmdline");
    if (cmdline.empty())
        return false; // kernel threads and zombies
    std::string comm = readSmallFile(dir + "/comm");
    if (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    if (comm == name)
        return true;
    if (baseName(cmdline.substr(0, cmdline.find('\0'))) == name)
        return true;
    char target[PATH_MAX];
    const ssize_t length = ::readlink((dir + "/exe").c_str(), target, sizeof target - 1);
    if (length > 0) {
        std::string exe(target, size_t(length));
        static const std::string deleted = " (deleted)";
        if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
            exe.resize(exe.size() - deleted.size());
        if (baseName(exe) == name)
            return true;
    }
    return false;
}

void endByName(const std::string &name)
{
    if (name.empty())
        return;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return;
    // Root ends a matching program whoever runs it; anyone else may end only their own, and
    // the others are passed over without a word.
    const bool everyUser = ::geteuid() == 0;
    const uid_t user = ::getuid();
    while (const dirent *e = ::readdir(proc)) {
        pid_t pid = 0;
        if (!parsePid(e->d_name, &pid) || !mayEnd(pid))
            continue;
        const std::string dir = std::string("/proc/") + e->d_name;
        struct stat st;
        if (::stat(dir.c_str(), &st) != 0 || (!everyUser && st.st_uid != user))
            continue;
        if (processMatches(dir, name))
            ::kill(pid, SIGKILL);
    }
    ::closedir(proc);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 4 || !optionIs(argv[3], "/f"))
        return 0;
    if (optionIs(argv[1], "/im")) {
        endByName(argv[2]);
    } else if (optionIs(argv[1], "/pid")) {
        pid_t pid = 0;
        if (parsePid(argv[2], &pid) && mayEnd(pid))
            ::kill(pid, SIGKILL);
    }
    return 0;
}
