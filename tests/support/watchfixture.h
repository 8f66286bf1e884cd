#pragma once

#include <QString>

// A watched folder as a heavy user has it: many small files, all there before the watch
// begins. The names sort in the order they were made ("f000000.bin", ...).
namespace WatchFixture {

// Makes count files of a few bytes each in the folder (creating it); false, and the reason
// in *error, when one could not be written.
bool fillFolder(const QString &folder, int count, QString *error = nullptr);

// The path of the i-th file fillFolder makes.
QString filePath(const QString &folder, int i);

} // namespace WatchFixture
