/*
 * Defines the category functions that logging.h declares, each with its rule name and QtWarningMsg
 * as the lowest level enabled by default.
 */
#include "platform/logging.h"

Q_LOGGING_CATEGORY(lcApp, "brevald.app", QtWarningMsg)
Q_LOGGING_CATEGORY(lcScan, "brevald.scan", QtWarningMsg)
Q_LOGGING_CATEGORY(lcHistory, "brevald.history", QtWarningMsg)
Q_LOGGING_CATEGORY(lcProtect, "brevald.protect", QtWarningMsg)
Q_LOGGING_CATEGORY(lcSettings, "brevald.settings", QtWarningMsg)
Q_LOGGING_CATEGORY(lcUpdate, "brevald.update", QtWarningMsg)
Q_LOGGING_CATEGORY(lcPlatform, "brevald.platform", QtWarningMsg)
