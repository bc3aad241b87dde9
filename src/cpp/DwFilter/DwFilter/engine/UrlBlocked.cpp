// Report of a blocked address to the user's session.
#include "engine/EngineLog.h"
#include "engine/FilteringEngine.h"

void FilteringEngine::UrlBlocked(ProcessEntry process, const std::string& fullUrl, const std::string& title,
                                 std::uint8_t category, std::int16_t stateFlags) {
    // The record and the session pipe join here; until then the block is only logged.
    (void)title;
    if (logEnabled_)
        enginelog::Info(log_, "UrlBlocked. Url: %v, Pid: %v, Category: %v, StateFlags: %v", fullUrl,
                        process.pid, static_cast<int>(category), stateFlags);
}
