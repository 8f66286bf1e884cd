#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

// Shared by every fuzz target: a private "system" (BREVALD_SYSROOT) and a scratch folder in
// a temporary directory, an application object for the classes that want one, and silence
// for Qt's warnings, which would otherwise cost more time than the parsing itself.
namespace Fuzz {

// Call once from LLVMFuzzerInitialize.
void initialize(int *argc, char ***argv);
// Ends the application object (running Qt's clean-up routines) and removes the temporary
// folder; runs by itself at exit. A target that sets up statics of its own after
// initialize() calls it from an exit handler registered later, so that Qt cleans up before
// those statics are gone.
void shutdown();

// The sandbox root (BREVALD_SYSROOT points here) and a scratch folder inside it.
QString sandboxRoot();
QString scratchFolder();

// Writes the input to a file of that name in the scratch folder (replacing it) and returns
// its path.
QString writeInput(const QString &name, const QByteArray &content);
// Writes to an absolute path, creating its folders.
bool writeFile(const QString &path, const QByteArray &content);

inline QByteArray bytes(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), int(size));
}

// A broken promise of the code under test: reported like a crash, so the fuzzer keeps the input.
[[noreturn]] void fail(const char *what, const char *file, int line);

} // namespace Fuzz

#define FUZZ_CHECK(condition) \
    do { \
        if (!(condition)) \
            ::Fuzz::fail(#condition, __FILE__, __LINE__); \
    } while (false)
