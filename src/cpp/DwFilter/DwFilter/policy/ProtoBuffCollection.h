// One stored policy collection held in memory: a settings-file container whose body is
// a serialised collection message with the repeated field `items`.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <brenhall/DvTxtFile.h>
#include <brenhall/Files.h>

#include "policy/PolicyLog.h"

template <class TCollection, class TItem>
class ProtoBuffCollection {
public:
    ProtoBuffCollection(const std::wstring& path, const std::string& loggerName, bool logEnabled)
        : path_(path), logger_(policylog::GetLogger(loggerName)), logEnabled_(logEnabled) {}
    ProtoBuffCollection(const ProtoBuffCollection&) = delete;
    ProtoBuffCollection& operator=(const ProtoBuffCollection&) = delete;
    virtual ~ProtoBuffCollection() = default;

    // Parses a body into `into` (which the parse clears first).
    virtual bool Parse(const std::string& body, TCollection& into) { return into.ParseFromString(body); }

    // Brings the items up to date with the file. A body that fails to parse leaves the
    // held items and version as they were; an unchanged version reads only the header.
    virtual bool Load(bool mustExist);

    // False until a load succeeded ("never loaded" is not a version: -1 can be stored).
    bool IsLoaded() const { return loaded_; }
    // The version of the held items; meaningful only once loaded.
    std::int64_t GetVersion() const { return version_; }
    const std::wstring& GetPath() const { return path_; }

    int Count() const { return collection_.items_size(); }
    // A copy of the item at the index, or empty.
    std::shared_ptr<TItem> ItemAt(int index) const {
        if (index < 0 || index >= collection_.items_size()) return nullptr;
        return std::make_shared<TItem>(collection_.items(index));
    }
    // The held message; read it only under the lock that serialises loads.
    const TCollection& Collection() const { return collection_; }

protected:
    // The container's detail behind its fixed error text, on a line of its own.
    void LogFailureDetail(const brenhall::DvTxtFile& file, const std::string& pathText) const {
        if (!file.GetFailureDetail().empty()) logger_->error("File: %v: %v", pathText, file.GetFailureDetail());
    }

    std::wstring path_;
    el::Logger* logger_;
    bool logEnabled_;
    std::int64_t version_ = -1;
    bool loaded_ = false;
    TCollection collection_;
};

template <class TCollection, class TItem>
bool ProtoBuffCollection<TCollection, TItem>::Load(bool mustExist) {
    const std::string pathText = policylog::Utf8(path_);
    brenhall::DvTxtFile file(path_);
    std::int64_t fileVersion = 0;
    if (brenhall::FileExists(path_)) {
        try {
            fileVersion = file.GetVersion();
        } catch (const std::exception& e) {
            logger_->error("GetVersion File: %v: exception: %v", pathText, e.what());
            LogFailureDetail(file, pathText);
            return false;
        }
    } else if (!mustExist) {
        logger_->error("File: %v: not exists but it is ok", pathText);
        return true;
    }
    if (loaded_ && fileVersion == version_) {
        if (logEnabled_) {
            logger_->info("Load file: %v result: skipping (version not changed), version: %v", pathText,
                          version_);
        }
        return true;
    }
    std::string body;
    try {
        body = file.Read();
    } catch (const std::exception& e) {
        logger_->error("Load file: %v: exception: %v", pathText, e.what());
        LogFailureDetail(file, pathText);
        return false;
    }
    bool result = true;
    if (body.empty()) {
        collection_.Clear();
    } else {
        TCollection next;
        result = Parse(body, next);
        if (result) collection_.Swap(&next);
    }
    if (result) {
        version_ = fileVersion;
        loaded_ = true;
    }
    if (logEnabled_) {
        logger_->info("Load file: %v result: %v, version: %v", pathText, result ? 1 : 0, fileVersion);
    }
    return result;
}
