#include "scanrules.h"

namespace ScanRules {

QString elapsedText(qint64 milliseconds)
{
    return QString::number(double(milliseconds) * 0.001, 'g', 6);
}

QString taskkillCommand(const QString &fileName)
{
    // Inside a quoted word, three double quotes stand for one literal quote.
    QString quoted = fileName;
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\"\""));
    return QLatin1String("taskkill /im \"") + quoted + QLatin1String("\" /f");
}

} // namespace ScanRules
