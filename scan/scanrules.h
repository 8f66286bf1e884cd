#pragma once

#include <QString>
#include <QtGlobal>

// The fixed rules of a scan, shared by the window and the console scanner.
namespace ScanRules {

// A file larger than this is followed by a short pause for the window's events.
constexpr qint64 kLargeFileBytes = 2097152;
// The folder scan reads only files smaller than this.
constexpr qint64 kFolderScanLimit = 33554432;
// A file judged on its own (a file handed to the window, the real-time watch, a file named
// to the console scanner) is read only below this size (1 GiB); a larger one is skipped.
constexpr qint64 kSingleFileLimit = qint64(1) << 30;

// Elapsed time shown while walking: seconds in general notation, 6 significant digits,
// trailing zeros dropped, no unit (1234567 ms -> "1234.57").
QString elapsedText(qint64 milliseconds);

// The progress bar cycles 1..99, 0, 1, ... as files are read.
inline int nextProgress(int value)
{
    return value + 1 >= 100 ? 0 : value + 1;
}

// A matching file whose path holds ".exe" (case-sensitive) has its processes ended.
inline bool endsProcesses(const QString &filePath)
{
    return filePath.contains(QLatin1String(".exe"));
}

} // namespace ScanRules
