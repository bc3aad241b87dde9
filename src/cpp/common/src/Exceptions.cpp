#include <brenhall/Exceptions.h>

#include <brenhall/Text.h>

#include <typeinfo>

namespace brenhall {

BhException::BhException(const std::string& message, std::int32_t code) : message_(message), code_(code) {
    description_ = BhException::BuildDescription();
}

BhException::~BhException() = default;

const char* BhException::what() const noexcept {
    return description_.c_str();
}

std::string BhException::GetName() const {
    return "BhException";
}

std::string BhException::GetTypeName() const {
    return typeid(*this).name();
}

std::string BhException::GetDescription() const {
    return description_;
}

std::string BhException::GetDetails() const {
    std::string details;
    if (!message_.empty()) {
        details += ": ";
        details += message_;
    }
    details += ": ";
    details += IntToString(code_);
    return details;
}

std::string BhException::BuildDescription() const {
    return GetName() + GetDetails();
}

namespace {

// Read before anything else runs, so that nothing done while building the
// exception can change the value.
std::int32_t CodeOrLastError(std::int32_t code) {
    return code != 0 ? code : static_cast<std::int32_t>(GetLastError());
}

}  // namespace

BhFileException::BhFileException(const std::wstring& path, const std::string& message, std::int32_t code)
    : BhException(message, CodeOrLastError(code)), path_(path) {
    description_ = BhFileException::BuildDescription();
}

BhFileException::~BhFileException() = default;

std::string BhFileException::GetName() const {
    return "File Exception";
}

std::string BhFileException::BuildDescription() const {
    return GetName() + ": " + WStringToString(path_, CP_ACP) + GetDetails();
}

std::wstring BhFileException::GetPath() const {
    return path_;
}

CriticalSection::CriticalSection() {
    InitializeCriticalSection(&section_);
}

CriticalSection::~CriticalSection() {
    DeleteCriticalSection(&section_);
}

void CriticalSection::Lock() {
    EnterCriticalSection(&section_);
}

void CriticalSection::Unlock() {
    LeaveCriticalSection(&section_);
}

CriticalSectionLocker::CriticalSectionLocker(CriticalSection* section) : section_(section) {
    if (section_ != nullptr) section_->Lock();
}

CriticalSectionLocker::~CriticalSectionLocker() {
    if (section_ != nullptr) section_->Unlock();
}

}  // namespace brenhall
