#include "PipeRead.h"

#include "Messages.h"

#include "dwfilter.pb.h"
#include "log_items.pb.h"
#include <windows.h>

#include <dwplatform/kernel.h>
#include <dwplatform/paths.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const wchar_t kPipePath[] = L"\\\\.\\pipe\\dwfilter-outp";
// The service's account: SYSTEM (root here).
const wchar_t kServiceAccountSid[] = L"S-1-5-18";

bool ParseCount(const char* text, unsigned long long& value) {
    if (!text || !*text || *text == '-') return false;
    char* end = nullptr;
    value = std::strtoull(text, &end, 10);
    return *end == 0;
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// One line of JSON; texts that are not UTF-8 are shown with U+FFFD.
std::string Line(const nlohmann::ordered_json& doc) {
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Describe(const std::string& message, DWORD session) {
    dwpb::DwFilterEvent envelope;
    nlohmann::ordered_json doc;
    if (!envelope.ParseFromString(message)) {
        doc["topic"] = nullptr;
        doc["session"] = session;
        doc["payload_hex"] = Hex(message);
        return Line(doc);
    }
    doc["topic"] = envelope.topic();
    doc["session"] = session;
    dwpb::WebHistoryLogItem item;
    if (envelope.topic() == "UrlBlocked" && item.ParseFromString(envelope.payload())) {
        doc["timestamp"] = item.timestamp();
        doc["pid"] = item.pid();
        doc["url"] = item.url();
        doc["title"] = item.title();
        doc["item_flags"] = item.item_flags();
        doc["state_flags"] = item.state_flags();
        doc["category_id"] = item.category_id();
        doc["role_id"] = item.role_id();
    } else {
        doc["payload_hex"] = Hex(envelope.payload());
    }
    return Line(doc);
}

// Milliseconds left of the run's time limit (INFINITE without one).
struct Deadline {
    DWORD limit = INFINITE;
    ULONGLONG start = GetTickCount64();
    DWORD Left() const {
        if (limit == INFINITE) return INFINITE;
        ULONGLONG spent = GetTickCount64() - start;
        return spent >= limit ? 0 : static_cast<DWORD>(limit - spent);
    }
};

void Usage() {
    std::fprintf(stderr, "usage: dwctl pipe-read [--count N] [--timeout MS]\n");
}

}  // namespace

int PipeRead(int argc, char** argv) {
    unsigned long long count = 0;
    bool counted = false;
    Deadline deadline;
    for (int i = 2; i < argc; ++i) {
        std::string option = argv[i];
        unsigned long long value = 0;
        if (i + 1 >= argc || !ParseCount(argv[i + 1], value)) {
            Usage();
            return 2;
        }
        if (option == "--count") {
            count = value;
            counted = true;
        } else if (option == "--timeout" && value < INFINITE) {
            deadline.limit = static_cast<DWORD>(value);
        } else {
            Usage();
            return 2;
        }
        ++i;
    }

    HANDLE pipe =
        CreateFileW(kPipePath, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    while (pipe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY && deadline.Left() > 0) {
        Sleep(std::min<DWORD>(50, deadline.Left()));
        pipe = CreateFileW(kPipePath, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    }
    if (pipe == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        std::fprintf(stderr, "dwctl: cannot open the session pipe on %s (%s): is the service running?\n",
                     MachineText().c_str(), ErrorText(error).c_str());
        return 1;
    }
    // Whoever holds the name is not believed: only the service's account may
    // serve these records. Judged by what the kernel recorded at the connect.
    dwplatform::pipes::PeerAccount server;
    if (!dwplatform::pipes::ServerAccount(pipe, server)) {
        const DWORD error = GetLastError();
        std::fprintf(stderr, "dwctl: cannot tell the session pipe's server (%s): refused\n",
                     ErrorText(error).c_str());
        CloseHandle(pipe);
        return 1;
    }
    if (server.sid != kServiceAccountSid) {
        std::fprintf(stderr,
                     "dwctl: the session pipe's server (pid %lu) runs under uid %lu, not under the service's "
                     "account (root): refused\n",
                     static_cast<unsigned long>(server.pid), static_cast<unsigned long>(server.uid));
        CloseHandle(pipe);
        return 1;
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    ULONG session = 0;
    if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr) ||
        !GetNamedPipeClientSessionId(pipe, &session)) {
        const DWORD error = GetLastError();
        std::fprintf(stderr, "dwctl: the session pipe failed (%s)\n", ErrorText(error).c_str());
        CloseHandle(pipe);
        return 1;
    }
    std::fprintf(stderr, "connected session %lu\n", static_cast<unsigned long>(session));

    // Without a time-out the reads wait on the pipe itself and need no event.
    HANDLE event = nullptr;
    if (deadline.limit != INFINITE && !(event = CreateEventW(nullptr, TRUE, FALSE, nullptr))) {
        const DWORD error = GetLastError();
        std::fprintf(stderr, "dwctl: cannot create an event (%s)\n", ErrorText(error).c_str());
        CloseHandle(pipe);
        return 1;
    }
    std::vector<char> buffer(65536);
    int result = 0;
    for (unsigned long long done = 0; !counted || done < count;) {
        std::string message;
        DWORD error = ERROR_MORE_DATA;
        while (error == ERROR_MORE_DATA) {
            OVERLAPPED ov{};
            ov.hEvent = event;
            DWORD got = 0;
            BOOL ok = ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &got, &ov);
            if (!ok && GetLastError() == ERROR_IO_PENDING) {
                if (event && WaitForSingleObject(event, deadline.Left()) != WAIT_OBJECT_0)
                    CancelIoEx(pipe, &ov);
                ok = GetOverlappedResult(pipe, &ov, &got, TRUE);
            }
            error = ok ? ERROR_SUCCESS : GetLastError();
            message.append(buffer.data(), got);
        }
        if (error == ERROR_OPERATION_ABORTED) {
            std::fprintf(stderr, "dwctl: time-out after %llu message(s)\n", done);
            result = 1;
            break;
        }
        if (error != ERROR_SUCCESS) {
            std::fprintf(
                stderr,
                "dwctl: the service closed the pipe after %llu message(s) (%s): refused, stopped, "
                "or another client of this session took over\n",
                done, ErrorText(error).c_str());
            result = 1;
            break;
        }
        std::printf("%s\n", Describe(message, session).c_str());
        std::fflush(stdout);
        ++done;
    }
    if (event) CloseHandle(event);
    CloseHandle(pipe);
    return result;
}
