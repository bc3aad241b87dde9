// The rebuild of the client tables beside the live file: lookups keep reading the old
// tables until the new file is complete, and wait only while it is put in place.
#include <windows.h>

#include <mutex>
#include <shared_mutex>
#include <string>

#include "store/DvDbFile.h"

namespace brenhall {

bool DvDbFile::RebuildBesideAndSwap(const std::string& hashText, const std::wstring& phraseText,
                                    const std::wstring& regexText, std::int32_t version,
                                    ClientImportResults& results,
                                    const std::function<void(ClientImportStep)>& beforeStep) {
    results = ClientImportResults{};
    const std::wstring beside = path_ + L".~new";
    DWORD copyError = ERROR_SUCCESS;
    {
        // Nothing else writes the client file, so readers may go on while it is copied.
        std::shared_lock lock(mutex_);
        if (!isOpen_.load(std::memory_order_acquire)) {
            copyError = ERROR_INVALID_HANDLE;
        } else {
            DeleteFileW(beside.c_str());
            if (!CopyFileW(path_.c_str(), beside.c_str(), FALSE)) copyError = ::GetLastError();
        }
    }
    if (copyError != ERROR_SUCCESS) {
        std::lock_guard lock(mutex_);
        SetErrorText(static_cast<int>(copyError), "cannot copy the database for its rebuild");
        return false;
    }

    bool built = false;
    std::int32_t code = 0;
    std::string error;
    {
        DvDbFile next(beside, codecKey_);
        if (!next.Open(kDbOpenReadWrite)) {
            code = next.GetLastErrorCode();
            error = next.GetLastError();
        } else {
            try {
                built =
                    next.ReplaceClientFilters(hashText, phraseText, regexText, version, results, beforeStep);
            } catch (...) {
                next.Close();
                DeleteFileW(beside.c_str());
                throw;
            }
            if (!built) {
                code = next.GetLastErrorCode();
                error = next.GetLastError();
            }
            next.Close();
        }
    }

    std::lock_guard lock(mutex_);
    if (!built) {
        DeleteFileW(beside.c_str());
        SetErrorText(code, error);
        return false;
    }
    // The only exclusive hold: close, put the new file in place, open it again.
    CloseLocked();
    if (!MoveFileExW(beside.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const DWORD moveError = ::GetLastError();
        DeleteFileW(beside.c_str());
        OpenLocked(kDbOpenReadWrite);
        SetErrorText(static_cast<int>(moveError), "cannot put the rebuilt database in place");
        results.version = false;
        return false;
    }
    if (!OpenLocked(kDbOpenReadWrite)) {
        results.version = false;
        return false;
    }
    return true;
}

}  // namespace brenhall
