// Internals of the process-filter component shared by its two faces.
#pragma once

#include <cbprocess.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dwplatform::cbfs::detail {

class FanotifyFace;

struct Component {
    CBProcessEventSink sink = nullptr;
    void* context = nullptr;
    bool recording = false;  // made while a Recorder existed

    std::mutex mutex;
    std::condition_variable idle;
    int lastError = 0;
    bool initialized = false;
    bool started = false;
    int inFlight = 0;  // recorder events whose handler runs
    std::unique_ptr<FanotifyFace> face;

    // Calls the sink; never throws (a throwing handler counts as answer 0).
    int Fire(int eventId, void* params, bool* threw = nullptr);
};

// The Linux face: fanotify permission events on the guarded filesystems.
class FanotifyFace {
public:
    explicit FanotifyFace(Component& component);
    ~FanotifyFace();
    FanotifyFace(const FanotifyFace&) = delete;
    FanotifyFace& operator=(const FanotifyFace&) = delete;

    // 0 or a Win32 error code.
    int Start(int timeoutMilliseconds);
    // Removes the marks, answers what is pending (allow), joins the threads.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The state file under the platform root that `dwctl procfilter` shows.
void WriteStatus(const std::string& state, std::uint64_t answered, std::uint64_t refused,
                 std::uint64_t timeouts);

}  // namespace dwplatform::cbfs::detail
