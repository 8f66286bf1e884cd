#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

// Small file helpers the tests share: content in, content out, and what a folder holds.
namespace TestFiles {

// The MD5 digest of the bytes, as the signature database spells it (lower-case hex).
QString md5(const QByteArray &bytes);

// Writes the whole file, creating its folders; false when any of it could not be written.
bool writeFile(const QString &path, const QByteArray &bytes);

// The same for a test's own set-up: a file that cannot be written fails the running test.
void writeAll(const QString &path, const QByteArray &bytes);

// Writes the whole file, creating its folders, and gives back its path, for a set-up that
// names a file only once; a file that cannot be written fails the running test.
QString place(const QString &path, const QByteArray &bytes);

// A file of that many zero bytes, without writing them (nor taking room on the disk); its
// path, as place() gives it.
QString placeSparse(const QString &path, qint64 size);

// For names Qt cannot spell: the file at the path as the file system holds its bytes.
bool writeNative(const QByteArray &path, const QByteArray &bytes);
bool existsNative(const QByteArray &path);

// The whole file; empty when it cannot be read.
QByteArray readAll(const QString &path);

// The whole file, or "<missing>" when it cannot be read: a comparison then tells a file that
// was never written from an empty one.
QByteArray contentOf(const QString &path);

// The anti-malware test file (68 bytes), which the shipped database knows as a threat.
QByteArray antiMalwareTestFile();

// Whether anything at all is at the path, a dangling link included.
bool exists(const QString &path);

// Copies a program of the build's application folder (a companion) into a folder, under its
// own or another name, replacing what was there.
bool installCompanion(const QString &fileName, const QString &folder, const QString &targetName = QString());

// Every entry below the folder (hidden ones too), relative to it, sorted.
QStringList tree(const QString &folder);

// A /proc/self/mountinfo line that lists mountPoint (as the kernel would write it, without
// the sandbox) as a mount with the id and device of the file system that the existing
// folder lies on, so that the folder passes for the top folder of a mounted volume.
QByteArray mountInfoLine(const QString &folder, const QString &mountPoint);

// Runs the work on a thread of its own; true when it returned within the time. When it did
// not, a writer that comes and goes on each of the named pipes lets a blocked open or read
// go, again and again until the work ends, so that a failing test still ends.
bool returnsWithoutBlocking(const std::function<void()> &work, const QStringList &pipes, int msecs = 5000);

} // namespace TestFiles
