#include "fuzzsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace Fuzz {

namespace {

std::unique_ptr<QTemporaryDir> g_root;
std::unique_ptr<QCoreApplication> g_app;
int g_argc = 1;
char g_programName[] = "brevald-fuzz";
char *g_argv[] = {g_programName, nullptr};

void quiet(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "qFatal: %s\n", message.toLocal8Bit().constData());
        std::abort();
    }
}

} // namespace

void initialize(int *, char ***)
{
    if (g_root)
        return;
    qInstallMessageHandler(quiet);
    // The program flushes every file it rewrites to disk; in memory (tmpfs) that costs
    // nothing, so the targets that save keep their pace.
    const QFileInfo memory(QStringLiteral("/dev/shm"));
    const QString base = memory.isDir() && memory.isWritable() ? memory.filePath() : QDir::tempPath();
    g_root = std::make_unique<QTemporaryDir>(base + QStringLiteral("/brevald-fuzz-XXXXXX"));
    if (!g_root->isValid()) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        std::abort();
    }
    // Nothing a target does may reach the machine's own registry, hosts file or mounts.
    qputenv("BREVALD_SYSROOT", QFile::encodeName(g_root->path()));
    QDir().mkpath(scratchFolder());
    g_app = std::make_unique<QCoreApplication>(g_argc, g_argv);
    // libFuzzer leaves through exit(), which runs this.
    std::atexit(shutdown);
}

void shutdown()
{
    g_app.reset();
    g_root.reset();
}

QString sandboxRoot()
{
    return g_root->path();
}

QString scratchFolder()
{
    return g_root->path() + QStringLiteral("/scratch");
}

QString writeInput(const QString &name, const QByteArray &content)
{
    const QString path = scratchFolder() + QLatin1Char('/') + name;
    writeFile(path, content);
    return path;
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return out.write(content) == content.size();
}

void fail(const char *what, const char *file, int line)
{
    std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
    std::abort();
}

} // namespace Fuzz
