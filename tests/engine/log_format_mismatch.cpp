// Must not compile: the "v" of the placeholder is missing.
#include "engine/EngineLog.h"

void LogMissingPlaceholder(el::Logger* log, unsigned pid) {
    enginelog::Error(log, "ProcessCreation: error AddProcess Pid: %", pid);
}
