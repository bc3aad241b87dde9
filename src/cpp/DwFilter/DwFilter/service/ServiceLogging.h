// The service's logging switch: verbose logging is on when the program folder
// holds the logging configuration file (the name with "~" appended wins and
// is deleted once loaded).
#pragma once

#include <string>

// The logging library's built-in configuration: standard output only, with
// the format "%datetime %level [%logger] %msg".
void ApplyDefaultLogging();

// Looks for the configuration in `appDir` (ending with a backslash), applies
// it to every logger and makes it the default of later ones; true when a file
// was found, whether or not its text parsed.
bool ApplyLoggingSwitch(const std::wstring& appDir);
