// The cross-process part of the window stand-in. Each process with windows
// publishes them in <root>/state/ui/<pid>.json (replaced atomically) and
// receives posted messages on an abstract datagram socket named after the root
// and its pid. EnumWindows, GetClassNameA, UI Automation and
// PostMessageW(HWND_BROADCAST) reach other processes through these.
#include "ui_internal.h"

#include <dwplatform/paths.h>
#include <dwplatform/platform.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace dwplatform::ui::detail {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Packet {
    std::uint64_t hwnd;
    std::uint32_t message;
    std::uint64_t wParam;
    std::int64_t lParam;
};

struct Ipc {
    std::mutex mutex;
    int fd = -1;
    std::string boundName;
};

Ipc& I() {
    static auto* ipc = new Ipc;
    return *ipc;
}

fs::path Folder() {
    return dwplatform::PlatformRoot() / "state" / "ui";
}

std::string SocketName(DWORD pid) {
    std::string root = dwplatform::PlatformRoot().string();
    std::uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : root) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    std::ostringstream name;
    name << "dwui-" << std::hex << hash << "-" << std::dec << pid;
    return name.str();
}

sockaddr_un Address(const std::string& name, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    address.sun_path[0] = '\0';  // abstract: nothing left behind on disk
    std::memcpy(address.sun_path + 1, name.data(), std::min(name.size(), sizeof address.sun_path - 2));
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return address;
}

int EnsureSocket() {
    std::lock_guard lock(I().mutex);
    std::string name = SocketName(static_cast<DWORD>(::getpid()));
    if (I().fd >= 0 && I().boundName == name) return I().fd;
    if (I().fd >= 0) ::close(I().fd);
    I().fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (I().fd < 0) return -1;
    socklen_t length = 0;
    sockaddr_un address = Address(name, length);
    if (::bind(I().fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::close(I().fd);
        I().fd = -1;
        return -1;
    }
    I().boundName = name;
    return I().fd;
}

bool Alive(DWORD pid) {
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::vector<DWORD> OtherPids() {
    std::vector<DWORD> pids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(Folder(), ec)) {
        if (entry.path().extension() != ".json") continue;
        std::string stem = entry.path().stem().string();
        if (stem.empty() || stem.find_first_not_of("0123456789") != std::string::npos) continue;
        DWORD pid = static_cast<DWORD>(std::stoul(stem));
        if (pid == static_cast<DWORD>(::getpid())) continue;
        if (!Alive(pid)) {
            fs::remove(entry.path(), ec);
            continue;
        }
        pids.push_back(pid);
    }
    return pids;
}

}  // namespace

void PublishWindows() {
    json list = json::array();
    {
        std::lock_guard lock(TableMutex());
        std::vector<HWND> pending = OwnTopLevels();
        while (!pending.empty()) {
            HWND hwnd = pending.front();
            pending.erase(pending.begin());
            Window* w = Find(hwnd);
            if (!w) continue;
            list.push_back({{"hwnd", reinterpret_cast<std::uintptr_t>(hwnd)},
                            {"parent", reinterpret_cast<std::uintptr_t>(w->parent)},
                            {"class", dwplatform::WideToUtf8(w->className)},
                            {"text", dwplatform::WideToUtf8(w->text)},
                            {"automationId", dwplatform::WideToUtf8(w->automationId)}});
            pending.insert(pending.begin(), w->children.begin(), w->children.end());
        }
    }
    std::error_code ec;
    fs::create_directory(Folder(), ec);  // in <root>/state: never the root itself
    fs::path file = Folder() / (std::to_string(::getpid()) + ".json");
    if (list.empty()) {
        fs::remove(file, ec);
        return;
    }
    EnsureSocket();
    fs::path temp = file;
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << list.dump();
    }
    fs::rename(temp, file, ec);
}

int IpcFd() {
    std::lock_guard lock(I().mutex);
    return I().fd;
}

void ReceiveIpc() {
    int fd = IpcFd();
    if (fd < 0) return;
    Packet packet{};
    while (::recv(fd, &packet, sizeof packet, 0) == static_cast<ssize_t>(sizeof packet)) {
        HWND hwnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(packet.hwnd));
        if (hwnd == HWND_BROADCAST) {
            for (HWND top : OwnTopLevels())
                PostToQueue(MSG{top,
                                packet.message,
                                static_cast<WPARAM>(packet.wParam),
                                static_cast<LPARAM>(packet.lParam),
                                0,
                                {}});
        } else if (IsOwnWindow(hwnd)) {
            PostToQueue(MSG{hwnd,
                            packet.message,
                            static_cast<WPARAM>(packet.wParam),
                            static_cast<LPARAM>(packet.lParam),
                            0,
                            {}});
        }
    }
}

bool PostToProcess(DWORD pid, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (pid == 0 || !Alive(pid)) return false;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    socklen_t length = 0;
    sockaddr_un address = Address(SocketName(pid), length);
    Packet packet{reinterpret_cast<std::uintptr_t>(hwnd), msg, static_cast<std::uint64_t>(wParam),
                  static_cast<std::int64_t>(lParam)};
    bool sent = ::sendto(fd, &packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&address), length) ==
                static_cast<ssize_t>(sizeof packet);
    ::close(fd);
    return sent;
}

void BroadcastToOtherProcesses(UINT msg, WPARAM wParam, LPARAM lParam) {
    for (DWORD pid : OtherPids()) PostToProcess(pid, HWND_BROADCAST, msg, wParam, lParam);
}

std::vector<ForeignWindow> ForeignWindows() {
    std::vector<ForeignWindow> out;
    for (DWORD pid : OtherPids()) {
        std::ifstream in(Folder() / (std::to_string(pid) + ".json"));
        json list = json::parse(in, nullptr, false);
        if (!list.is_array()) continue;
        for (const auto& e : list) {
            if (!e.is_object()) continue;
            ForeignWindow f;
            f.hwnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(e.value("hwnd", std::uint64_t{0})));
            f.parent =
                reinterpret_cast<HWND>(static_cast<std::uintptr_t>(e.value("parent", std::uint64_t{0})));
            f.className = dwplatform::Utf8ToWide(e.value("class", ""));
            f.text = dwplatform::Utf8ToWide(e.value("text", ""));
            f.automationId = dwplatform::Utf8ToWide(e.value("automationId", ""));
            out.push_back(std::move(f));
        }
    }
    return out;
}

}  // namespace dwplatform::ui::detail
