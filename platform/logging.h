#pragma once
// Logging categories of the whole program. Debug and info lines are off unless
// QT_LOGGING_RULES turns them on (for instance "brevald.scan.debug=true"); warnings stay on.
// Anything a person must know goes to the window, never only to these.
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcApp)
Q_DECLARE_LOGGING_CATEGORY(lcScan)
Q_DECLARE_LOGGING_CATEGORY(lcHistory)
Q_DECLARE_LOGGING_CATEGORY(lcProtect)
Q_DECLARE_LOGGING_CATEGORY(lcSettings)
Q_DECLARE_LOGGING_CATEGORY(lcUpdate)
Q_DECLARE_LOGGING_CATEGORY(lcPlatform)
