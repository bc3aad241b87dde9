#include "Messages.h"

#include <winsvc.h>

#include <dwplatform/platform.h>

namespace {

// The system's texts of the errors that dwctl's requests can end with.
const char* KnownText(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
            return "The system cannot find the file specified.";
        case ERROR_PATH_NOT_FOUND:
            return "The system cannot find the path specified.";
        case ERROR_ACCESS_DENIED:
            return "Access is denied.";
        case ERROR_NOT_ENOUGH_MEMORY:
            return "Not enough memory resources are available to process this command.";
        case ERROR_INVALID_PARAMETER:
            return "The parameter is incorrect.";
        case ERROR_BROKEN_PIPE:
            return "The pipe has been ended.";
        case ERROR_PIPE_BUSY:
            return "All pipe instances are busy.";
        case ERROR_NO_DATA:
            return "The pipe is being closed.";
        case ERROR_PIPE_NOT_CONNECTED:
            return "No process is on the other end of the pipe.";
        case ERROR_SERVICE_REQUEST_TIMEOUT:
            return "The service did not respond to the start or control request in a timely fashion.";
        case ERROR_INVALID_SERVICE_CONTROL:
            return "The requested control is not valid for this service.";
        case ERROR_SERVICE_DOES_NOT_EXIST:
            return "The specified service does not exist as an installed service.";
        case ERROR_SERVICE_CANNOT_ACCEPT_CTRL:
            return "The service cannot accept control messages at this time.";
        case ERROR_SERVICE_NOT_ACTIVE:
            return "The service has not been started.";
        case ERROR_PROCESS_ABORTED:
            return "The process terminated unexpectedly.";
        default:
            return nullptr;
    }
}

}  // namespace

std::string ErrorText(DWORD error) {
    std::string text = "error " + std::to_string(error);
    if (const char* known = KnownText(error)) text += std::string(": ") + known;
    return text;
}

std::string MachineText() {
    return "the machine at " + dwplatform::PlatformRoot().string();
}
