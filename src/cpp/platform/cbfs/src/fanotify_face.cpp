// The Linux face of the process-filter component: every program start on the
// filesystems of the guarded folders waits in a fanotify permission event
// until the creation handler has answered.
#include "component.h"

#include "internal.h"
#include "sessions_internal.h"

#include <dwplatform/cbfs.h>
#include <dwplatform/platform.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace dwplatform::cbfs::detail {

namespace {

constexpr int kWorkers = 4;

std::string LinkTarget(const std::string& link) {
    char target[4096];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

int ParentOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) return 0;
    return parent;
}

// The program interpreter an ELF file asks for; empty for anything else.
std::string ElfInterpreter(int fd) {
    unsigned char ident[EI_NIDENT];
    if (::pread(fd, ident, sizeof ident, 0) != static_cast<ssize_t>(sizeof ident)) return {};
    if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) return {};
    auto read = [fd](auto& header, off_t offset) {
        return ::pread(fd, &header, sizeof header, offset) == static_cast<ssize_t>(sizeof header);
    };
    auto scan = [&](auto ehdr, auto phdr) -> std::string {
        if (!read(ehdr, 0)) return {};
        for (unsigned i = 0; i < ehdr.e_phnum && i < 256; ++i) {
            if (!read(phdr, static_cast<off_t>(ehdr.e_phoff + i * ehdr.e_phentsize))) return {};
            if (phdr.p_type != PT_INTERP) continue;
            if (phdr.p_filesz == 0 || phdr.p_filesz > 4096) return {};
            std::string text(phdr.p_filesz, '\0');
            if (::pread(fd, text.data(), text.size(), static_cast<off_t>(phdr.p_offset)) !=
                static_cast<ssize_t>(text.size()))
                return {};
            return text.substr(0, text.find('\0'));
        }
        return {};
    };
    if (ident[EI_CLASS] == ELFCLASS64) return scan(Elf64_Ehdr{}, Elf64_Phdr{});
    if (ident[EI_CLASS] == ELFCLASS32) return scan(Elf32_Ehdr{}, Elf32_Phdr{});
    return {};
}

// Whether the path names the file here, with no link on the way: then it is a
// name of the file in this process's mount namespace.
bool NamesTheFile(const std::string& path, const struct stat& file) {
    if (path.empty() || path[0] != '/') return false;
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved) || path != resolved) return false;
    struct stat named {};
    return ::stat(resolved, &named) == 0 && named.st_dev == file.st_dev && named.st_ino == file.st_ino;
}

int PidfdOpen(int pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

using Clock = std::chrono::steady_clock;

struct Event {
    int fd = -1;  // the file being executed
    int pid = 0;
    int pidfd = -1;
    Clock::time_point deadline;
    std::atomic<bool> answered{false};
    ~Event() {
        if (fd >= 0) ::close(fd);
        if (pidfd >= 0) ::close(pidfd);
    }
};

}  // namespace

struct FanotifyFace::Impl {
    Component& component;
    int fan = -1;
    int wake = -1;     // eventfd: the reader and the termination watcher stop
    int pidWake = -1;  // eventfd: the termination watcher's list changed
    std::vector<std::string> marked;
    // The guarded folders as mounted here, with their filesystems' devices:
    // where a file started through a mount of another namespace is opened
    // again to learn its name here.
    std::vector<std::pair<dev_t, int>> mounts;
    std::chrono::milliseconds timeout{10000};

    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    std::deque<std::shared_ptr<Event>> queue;
    std::vector<std::shared_ptr<Event>> running;  // handlers under way
    std::map<int, std::string> loaders;           // pid -> interpreter of the program just allowed
    std::map<int, int> watched;                   // pid -> pidfd, for terminations

    std::atomic<std::uint64_t> answered{0}, refused{0}, timeouts{0};
    std::thread reader, timer, terminations;
    std::vector<std::thread> workers;

    explicit Impl(Component& c) : component(c) {}

    void Status(const char* state) { WriteStatus(state, answered, refused, timeouts); }

    // The first answer counts; a late handler's answer is dropped.
    bool Answer(Event& event, bool allow, bool timedOut = false) {
        if (event.answered.exchange(true)) return false;
        if (timedOut) ++timeouts;
        fanotify_response response{};
        response.fd = event.fd;
        response.response = allow ? FAN_ALLOW : FAN_DENY;
        (void)!::write(fan, &response, sizeof response);
        ++answered;
        if (!allow) ++refused;
        Status("running");
        return true;
    }

    void Watch(int pid, int pidfd) {
        if (pid <= 0) {
            if (pidfd >= 0) ::close(pidfd);
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping || watched.count(pid)) {
            if (pidfd >= 0) ::close(pidfd);
            return;
        }
        if (pidfd < 0) pidfd = PidfdOpen(pid);
        if (pidfd < 0) return;
        watched[pid] = pidfd;
        const std::uint64_t one = 1;
        (void)!::write(pidWake, &one, sizeof one);
    }

    bool IsTrustedLoader(int pid, int fd, const std::string& path) {
        std::string expected;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto found = loaders.find(pid);
            if (found == loaders.end()) return false;
            expected = found->second;
            loaders.erase(found);
        }
        if (expected.empty()) return false;
        // A relative interpreter is opened from the process's working folder.
        if (expected[0] != '/')
            expected = LinkTarget("/proc/" + std::to_string(pid) + "/cwd") + "/" + expected;
        char resolved[PATH_MAX];
        if (!::realpath(expected.c_str(), resolved) || path != resolved) return false;
        struct stat st {};
        return ::fstat(fd, &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    }

    // The name of the file being executed in this process's mount namespace.
    // The event's descriptor is named through the mount it was opened on,
    // which may be a bind mount the starting user made in a namespace of
    // their own (an alias of a forbidden program under a name of their
    // choosing): the file is opened again from its handle on the guarded
    // filesystem's mount here. Without a name here (a file removed here that
    // the other namespace still reaches), `unnamed` gets what this namespace
    // calls it (say "/fs/game (deleted)"), or stays empty.
    std::string NameHere(int fd, const std::string& seen, std::string& unnamed) {
        struct stat file {};
        if (::fstat(fd, &file) != 0) return {};
        if (NamesTheFile(seen, file)) return seen;
        union {
            file_handle handle;
            char bytes[sizeof(file_handle) + MAX_HANDLE_SZ];
        } buffer{};
        buffer.handle.handle_bytes = MAX_HANDLE_SZ;
        int mountId = 0;
        if (::name_to_handle_at(fd, "", &buffer.handle, &mountId, AT_EMPTY_PATH) != 0) return {};
        for (const auto& [dev, mount] : mounts) {
            if (dev != file.st_dev) continue;
            const int here = ::open_by_handle_at(mount, &buffer.handle, O_PATH | O_CLOEXEC);
            if (here < 0) continue;
            const std::string name = LinkTarget("/proc/self/fd/" + std::to_string(here));
            ::close(here);
            if (NamesTheFile(name, file)) return name;
            if (unnamed.empty()) unnamed = name;
        }
        return {};
    }

    void Handle(const std::shared_ptr<Event>& event) {
        const std::string seen = LinkTarget("/proc/self/fd/" + std::to_string(event->fd));
        std::string unnamed;
        std::string path = NameHere(event->fd, seen, unnamed);
        if (path.empty()) {
            // Never judged by the name it was started under: the starting
            // user chose it, and it may name an allowed program here. "/?"
            // (Z:\? to the service) is no file's name, here or on Windows.
            path = unnamed.empty() ? "/?" : unnamed;
            std::fprintf(stderr,
                         "process filter: pid %d starts a program with no name in the service's mount "
                         "namespace (started as %s); judged as the unknown path '%s'\n",
                         event->pid, seen.c_str(), path.c_str());
        }
        if (IsTrustedLoader(event->pid, event->fd, path)) {
            Answer(*event, true);
            return;
        }
        const int parent = ParentOf(event->pid);
        CBProcessProcessCreationEventParams params{event->pid, parent, 0};
        dwplatform::detail::SetExecImage(static_cast<DWORD>(event->pid), path);
        bool threw = false;
        component.Fire(CBPROCESS_EVENT_PROCESS_CREATION, &params, &threw);
        dwplatform::detail::ClearExecImage(static_cast<DWORD>(event->pid));
        const bool allow = threw || params.ResultCode == 0;
        if (allow) {
            const std::string interpreter = ElfInterpreter(event->fd);
            std::lock_guard<std::mutex> lock(mutex);
            if (!interpreter.empty())
                loaders[event->pid] = interpreter;
            else
                loaders.erase(event->pid);
        }
        Answer(*event, allow);
        int pidfd = event->pidfd;
        event->pidfd = -1;
        Watch(event->pid, pidfd);
        Watch(parent, -1);
    }

    void Work() {
        for (;;) {
            std::shared_ptr<Event> event;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return stopping || !queue.empty(); });
                if (stopping) return;
                event = queue.front();
                queue.pop_front();
                event->deadline = Clock::now() + timeout;
                running.push_back(event);
                changed.notify_all();
            }
            Handle(event);
            std::lock_guard<std::mutex> lock(mutex);
            running.erase(std::find(running.begin(), running.end(), event));
        }
    }

    // Answers (allow) every handler that outlives the time-out.
    void Time() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            Clock::time_point next = Clock::now() + std::chrono::seconds(1);
            for (const auto& event : running) {
                if (event->answered) continue;
                if (event->deadline <= Clock::now()) {
                    Answer(*event, true, true);
                } else if (event->deadline < next) {
                    next = event->deadline;
                }
            }
            changed.wait_until(lock, next);
        }
    }

    void Read() {
        alignas(fanotify_event_metadata) char buffer[8192];
        for (;;) {
            pollfd fds[2] = {{fan, POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            const ssize_t n = ::read(fan, buffer, sizeof buffer);
            if (n <= 0) {
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                return;
            }
            auto* meta = reinterpret_cast<fanotify_event_metadata*>(buffer);
            ssize_t left = n;
            for (; FAN_EVENT_OK(meta, left); meta = FAN_EVENT_NEXT(meta, left)) {
                if (meta->vers != FANOTIFY_METADATA_VERSION) return;
                auto event = std::make_shared<Event>();
                event->fd = meta->fd;
                event->pid = meta->pid;
                for (std::size_t offset = meta->metadata_len; offset < meta->event_len;) {
                    auto* info =
                        reinterpret_cast<fanotify_event_info_header*>(reinterpret_cast<char*>(meta) + offset);
                    if (info->len == 0) break;
                    if (info->info_type == FAN_EVENT_INFO_TYPE_PIDFD) {
                        const int pidfd = reinterpret_cast<fanotify_event_info_pidfd*>(info)->pidfd;
                        if (pidfd >= 0) event->pidfd = pidfd;
                    }
                    offset += info->len;
                }
                if (event->fd < 0 || !(meta->mask & FAN_OPEN_EXEC_PERM)) continue;
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping) {
                    Answer(*event, true);
                    continue;
                }
                queue.push_back(event);
                changed.notify_all();
            }
        }
    }

    void WatchTerminations() {
        for (;;) {
            std::vector<pollfd> fds = {{wake, POLLIN, 0}, {pidWake, POLLIN, 0}};
            std::vector<int> pids = {0, 0};
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping) return;
                for (const auto& [pid, pidfd] : watched) {
                    fds.push_back({pidfd, POLLIN, 0});
                    pids.push_back(pid);
                }
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents) return;
            if (fds[1].revents) {
                std::uint64_t count = 0;
                (void)!::read(pidWake, &count, sizeof count);
            }
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    watched.erase(pids[i]);
                    loaders.erase(pids[i]);
                }
                ::close(fds[i].fd);
                CBProcessProcessTerminationEventParams params{pids[i]};
                component.Fire(CBPROCESS_EVENT_PROCESS_TERMINATION, &params);
            }
        }
    }

    void RemoveMarks() {
        for (const std::string& folder : marked)
            ::fanotify_mark(fan, FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM, FAN_OPEN_EXEC_PERM, AT_FDCWD,
                            folder.c_str());
        marked.clear();
    }

    void Close() {
        for (int* fd : {&fan, &wake, &pidWake}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
        for (const auto& [dev, mount] : mounts) ::close(mount);
        mounts.clear();
    }
};

FanotifyFace::FanotifyFace(Component& component) : impl_(std::make_unique<Impl>(component)) {}

FanotifyFace::~FanotifyFace() = default;

int FanotifyFace::Start(int timeoutMilliseconds) {
    Impl& d = *impl_;
    const std::vector<std::string> folders = dwplatform::cbfs::GuardedFolders();
    if (folders.empty()) {
        WriteStatus("idle", 0, 0, 0);
        return ERROR_NOT_READY;
    }
    d.timeout = std::chrono::milliseconds(timeoutMilliseconds > 0 ? timeoutMilliseconds : 10000);
    d.fan = ::fanotify_init(FAN_CLASS_CONTENT | FAN_REPORT_PIDFD | FAN_CLOEXEC,
                            O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (d.fan < 0) {
        const int err = errno;
        WriteStatus("idle", 0, 0, 0);
        return err == ENOSYS || err == EINVAL ? ERROR_NOT_SUPPORTED
                                              : static_cast<int>(dwplatform::detail::ErrnoToWin32(err));
    }
    // Filesystem marks: a mount mark would miss the same files reached through a bind mount.
    for (const std::string& folder : folders) {
        if (::fanotify_mark(d.fan, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_EXEC_PERM, AT_FDCWD,
                            folder.c_str()) != 0) {
            const int err = errno;
            d.RemoveMarks();
            d.Close();
            WriteStatus("idle", 0, 0, 0);
            return static_cast<int>(dwplatform::detail::ErrnoToWin32(err));
        }
        d.marked.push_back(folder);
        const int mount = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st {};
        if (mount >= 0 && ::fstat(mount, &st) == 0)
            d.mounts.emplace_back(st.st_dev, mount);
        else if (mount >= 0)
            ::close(mount);
    }
    d.wake = ::eventfd(0, EFD_CLOEXEC);
    d.pidWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d.wake < 0 || d.pidWake < 0) {
        const int err = errno;
        d.RemoveMarks();
        d.Close();
        return static_cast<int>(dwplatform::detail::ErrnoToWin32(err));
    }
    d.stopping = false;
    d.Status("running");
    d.reader = std::thread([&d] { d.Read(); });
    d.timer = std::thread([&d] { d.Time(); });
    d.terminations = std::thread([&d] { d.WatchTerminations(); });
    for (int i = 0; i < kWorkers; ++i) d.workers.emplace_back([&d] { d.Work(); });
    return 0;
}

void FanotifyFace::Stop() {
    Impl& d = *impl_;
    if (d.fan < 0) return;
    // No new program start waits on us once the marks are gone.
    d.RemoveMarks();
    const std::uint64_t one = 1;
    (void)!::write(d.wake, &one, sizeof one);
    if (d.reader.joinable()) d.reader.join();
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.stopping = true;
        for (const auto& event : d.queue) d.Answer(*event, true);
        d.queue.clear();
        for (const auto& event : d.running) d.Answer(*event, true);
        d.changed.notify_all();
    }
    for (auto& worker : d.workers) worker.join();
    d.workers.clear();
    if (d.timer.joinable()) d.timer.join();
    if (d.terminations.joinable()) d.terminations.join();
    for (const auto& [pid, pidfd] : d.watched) ::close(pidfd);
    d.watched.clear();
    d.loaders.clear();
    d.running.clear();
    d.Close();
    d.Status("stopped");
}

namespace {

// The state file of the current root.
template <class F>
auto WithStatusFile(F&& use) {
    static std::unique_ptr<dwplatform::detail::SharedJsonFile> file;
    static std::filesystem::path root;
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    const std::filesystem::path current = dwplatform::PlatformRoot();
    if (!file || root != current) {
        root = current;
        file = std::make_unique<dwplatform::detail::SharedJsonFile>(current / "state" / "procfilter.json");
    }
    return use(*file);
}

}  // namespace

void WriteStatus(const std::string& state, std::uint64_t answered, std::uint64_t refused,
                 std::uint64_t timeouts) {
    WithStatusFile([&](dwplatform::detail::SharedJsonFile& file) {
        return file.Update([&](nlohmann::json& doc) {
            doc["state"] = state;
            doc["answered"] = answered;
            doc["refused"] = refused;
            doc["timeouts"] = timeouts;
        });
    });
}

}  // namespace dwplatform::cbfs::detail

namespace dwplatform::cbfs {

std::vector<std::string> GuardedFolders() {
    std::vector<std::string> folders;
    const nlohmann::json doc = dwplatform::detail::MachineFile().Read();
    const auto found = doc.find("guardedFolders");
    if (found == doc.end() || !found->is_array()) return folders;
    for (const auto& folder : *found)
        if (folder.is_string() && !folder.get<std::string>().empty())
            folders.push_back(folder.get<std::string>());
    return folders;
}

bool SetGuardedFolders(const std::vector<std::string>& folders) {
    return dwplatform::detail::MachineFile().Update(
        [&](nlohmann::json& doc) { doc["guardedFolders"] = folders; });
}

Status ReadStatus() {
    const nlohmann::json doc =
        detail::WithStatusFile([](dwplatform::detail::SharedJsonFile& file) { return file.Read(); });
    Status status;
    status.state = doc.value("state", std::string("idle"));
    status.answered = doc.value("answered", std::uint64_t{0});
    status.refused = doc.value("refused", std::uint64_t{0});
    status.timeouts = doc.value("timeouts", std::uint64_t{0});
    return status;
}

}  // namespace dwplatform::cbfs
