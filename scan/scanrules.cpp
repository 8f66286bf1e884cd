/*
 * Formats a millisecond count as seconds, whatever the locale.
 */
#include "scanrules.h"

namespace ScanRules {

QString elapsedText(qint64 milliseconds)
{
    // Very long times turn exponential: 1000000000 ms gives "1e+06".
    return QString::number(double(milliseconds) * 0.001, 'g', 6);
}

} // namespace ScanRules
