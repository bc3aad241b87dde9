// Test-control API of the process-filter component: while a Recorder exists,
// components created in this process record their calls instead of filtering
// real program starts, answer with settable results, and raise creation and
// termination events on threads of the stand-in.
//
//   dwplatform::cbfs::Recorder recorder;
//   recorder.SetResult(CBPROCESS_METHOD_START_FILTER, 0);
//   ...  // the code under test creates and starts its component
//   auto answer = recorder.RaiseProcessCreation(1234, 1);
#pragma once

#include <cbprocess.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dwplatform::cbfs {

// The Linux face's machine settings and state, kept under the platform root
// (shown by `dwctl procfilter`).
//
// The folders whose filesystems the face watches (absolute Unix paths).
std::vector<std::string> GuardedFolders();
// False when the machine model could not be written.
bool SetGuardedFolders(const std::vector<std::string>& folders);

struct Status {
    std::string state = "idle";  // idle, running or stopped
    std::uint64_t answered = 0;  // program starts answered
    std::uint64_t refused = 0;   // of those, refused
    std::uint64_t timeouts = 0;  // allowed because the handler took longer than the time-out
};
Status ReadStatus();

struct Call {
    int method = 0;
    std::vector<std::wstring> texts;     // text parameters, in order
    std::vector<std::int64_t> integers;  // integer parameters, in order
    int result = 0;
};

// One answer of the creation handler.
struct Answer {
    int pid = 0;
    int parent = 0;
    int returnValue = 0;
    int resultCode = 0;
};

struct Record {
    int created = 0;
    int destroyed = 0;
    std::vector<Call> calls;  // every component's, in call order
    std::vector<Answer> answers;
    std::vector<int> terminations;  // pids whose termination handler returned
    bool started = false;
};

class Recorder {
public:
    Recorder();
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // The next calls of the method return `result` (0 success); a non-zero
    // result also sets the error code that GetLastErrorCode gives.
    void SetResult(int method, int result, int errorCode = 0);
    Record Snapshot() const;

    // Raise an event through the sink of the started component on a thread of
    // the stand-in and wait for the handler; nothing happens (nullopt, false)
    // while no component is started.
    std::optional<Answer> RaiseProcessCreation(int pid, int parent);
    bool RaiseProcessTermination(int pid);
    // Runs the events at once, one thread each, and waits for all of them.
    static void RaiseConcurrently(const std::vector<std::function<void()>>& events);
};

}  // namespace dwplatform::cbfs
