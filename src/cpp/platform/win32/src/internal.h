// Shared internals of the platform layer. Never included above the layer.
#pragma once

#include <windows.h>
#include <dwplatform/platform.h>
#include <dwplatform/paths.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace dwplatform::detail {

// --- errors ---------------------------------------------------------------
DWORD ErrnoToWin32(int err);
int Win32ToErrno(DWORD error);
// Sets both the last error and errno from an errno value; returns the Windows code.
DWORD SetErrorFromErrno(int err);

// --- locks another account's program may hold ----------------------------
// How long a lock of the machine's shared files is waited for: any process
// that can open a file can flock it, and none may hold ours up for good.
inline constexpr int kSharedLockMilliseconds = 2000;
// An exclusive flock on fd, waited for at most `milliseconds`; false (errno
// EWOULDBLOCK) when it stayed taken.
bool LockWithin(int fd, int milliseconds);
// Opens (creating) a lock file that only its owner can open: made 0600, and an
// existing one is narrowed to that when this account owns it.
int OpenPrivateLockFile(const char* path);
int OpenPrivateLockFileAt(int folder, const char* name);

// --- JSON state files shared between processes ----------------------------
// A JSON document in one file, replaced atomically (write, then rename) under
// an exclusive lock on a side lock file; readers reload it when the file
// changed on disk.
class SharedJsonFile {
public:
    // `changes`, when given, is advanced whenever the document held here is
    // replaced: written by this process or read again after a change on disk.
    // With `makeFolder` a write creates the file's folder (never more than that
    // one level); a file directly in the root passes false, as the root is
    // never made by the layer.
    explicit SharedJsonFile(std::filesystem::path path, std::atomic<std::uint64_t>* changes = nullptr,
                            bool makeFolder = true);
    // A copy of the current document (an empty object when the file is missing).
    nlohmann::json Read();
    // Runs `view` on the current document without copying it.
    void View(const std::function<void(const nlohmann::json&)>& view);
    // Runs `change` on the newest document under the lock and stores the
    // result; returns false when the file could not be written.
    bool Update(const std::function<void(nlohmann::json&)>& change);
    const std::filesystem::path& Path() const { return path_; }

private:
    struct Stamp {
        bool exists = false;
        std::uint64_t ino = 0, size = 0;
        std::int64_t mtimeNs = 0, ctimeNs = 0;
        bool operator==(const Stamp&) const = default;
    };
    Stamp CurrentStamp() const;
    nlohmann::json LoadLocked(Stamp& stamp) const;

    void Replaced() {
        if (changes_) changes_->fetch_add(1, std::memory_order_acq_rel);
    }

    std::filesystem::path path_;
    std::atomic<std::uint64_t>* changes_;
    bool makeFolder_;
    std::mutex mutex_;
    bool cached_ = false;
    Stamp stamp_;
    nlohmann::json doc_;
};

// The state files of the current root; rebuilt after ResetCaches.
SharedJsonFile& MachineFile();
SharedJsonFile& RegistryFile();
SharedJsonFile& AttributeFile();
// Bumped by ResetCaches; lets modules drop their own caches.
std::uint64_t CacheGeneration();
// Advances whenever this process may see another machine model: a new root, a
// write of the model, or a read of it after the file changed. What is cached
// from the model is kept with the generation it was read in.
std::uint64_t ModelGeneration();

// --- machine model accessors used by the calls ------------------------------
UINT EffectiveCodePage(UINT codePage);  // CP_ACP/OEMCP/THREAD_ACP -> the model's page
bool Is64BitMachine();

// --- kernel object handles -------------------------------------------------
struct KernelObject {
    virtual ~KernelObject() = default;
    std::mutex securityMutex;
    objects::SecurityRecord security;
};

HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}
// Removes the handle; false when it was not in the table.
bool RemoveHandle(HANDLE handle);

// --- files -------------------------------------------------------------------
// Windows attributes recorded for a Unix path (READONLY comes from the owner
// write bit for files; the rest from the attribute record).
DWORD QueryAttributes(const std::string& unixPath, int* err);
void ForgetAttributes(const std::string& unixPath);
// True when another open of the file holds it (a delete must wait).
bool FileIsOpen(const std::string& unixPath);
// True when an open of the file denies the access asked for (or, with
// anyOpen, when the file is open at all).
bool ShareConflict(const std::string& unixPath, bool read, bool write, bool anyOpen);

// The file name of a module loaded with LoadLibrary.
bool ModuleFileName(HMODULE module, std::wstring& name);
// Creates the special folders of the model below drive_c.
void CreateDefaultFolders();

// The current program's path on the Unix side.
std::string SelfExePath();

// The whole content of a /proc file; empty when it cannot be read, also when its
// process ends while it is being read.
std::string ReadProcFile(const std::string& path);

// Fills an OSVERSIONINFOW or OSVERSIONINFOEXW from the machine model; false when the
// record's size is neither.
bool FillVersionInfoW(LPOSVERSIONINFOW info);

}  // namespace dwplatform::detail

// Fault hook at the top of a call: fails it with the injected error.
#define DW_FAULT_POINT(name, result)                  \
    do {                                              \
        if (::dwplatform::faults::ShouldFail(name)) { \
            return result;                            \
        }                                             \
    } while (0)

namespace dwplatform::detail {

// UTF-8 <-> wchar_t. Invalid input becomes U+FFFD (one per maximal invalid
// subpart when decoding); *invalid, when given, tells whether that happened.
void DecodeUtf8(const char* text, size_t length, std::wstring& out, bool* invalid = nullptr);
void EncodeUtf8(const wchar_t* text, size_t length, std::string& out, bool* invalid = nullptr);

// Windows error for a missing path: 2 when its folder exists, else 3.
DWORD NotFoundError(const std::string& unixPath);

// Case-insensitive comparison of Windows names (ASCII and simple folding).
bool EqualsNoCase(const std::wstring& a, const std::wstring& b);
std::wstring FoldCase(const std::wstring& text);

// Converts a Windows path argument to its Unix path; on failure sets the
// last error and errno and returns false.
bool ToUnixOrFail(LPCWSTR path, std::string& unixPath);

}  // namespace dwplatform::detail
