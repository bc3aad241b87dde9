// Exceptions of the common library and the engine's lock type.
#pragma once

#include <windows.h>

#include <cstdint>
#include <exception>
#include <string>

namespace brenhall {

// Failure reported to callers. The description is composed once, when the
// exception is built, so a catch site can log or store it without further work.
class BhException : public std::exception {
public:
    BhException(const std::string& message, std::int32_t code);
    BhException(const BhException&) = default;
    BhException& operator=(const BhException&) = default;
    ~BhException() override;

    const char* what() const noexcept override;
    virtual std::string GetName() const;
    virtual std::string GetTypeName() const;
    virtual std::string GetDescription() const;
    virtual std::string GetDetails() const;
    virtual std::string BuildDescription() const;

    const std::string& GetMessageText() const { return message_; }
    std::int32_t GetCode() const { return code_; }

protected:
    std::string message_;
    std::string description_;
    std::int32_t code_;
};

class BhFileException : public BhException {
public:
    // A code of 0 is replaced by the calling thread's last system error.
    BhFileException(const std::wstring& path, const std::string& message, std::int32_t code);
    BhFileException(const BhFileException&) = default;
    BhFileException& operator=(const BhFileException&) = default;
    ~BhFileException() override;

    std::string GetName() const override;
    std::string BuildDescription() const override;
    virtual std::wstring GetPath() const;

protected:
    std::wstring path_;
};

// A Windows critical section: re-entrant for the owning thread, no time-out.
class CriticalSection {
public:
    CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    virtual ~CriticalSection();

    virtual void Lock();
    virtual void Unlock();

private:
    CRITICAL_SECTION section_;
};

// Scope guard; a null section makes it do nothing.
class CriticalSectionLocker {
public:
    explicit CriticalSectionLocker(CriticalSection* section);
    CriticalSectionLocker(const CriticalSectionLocker&) = delete;
    CriticalSectionLocker& operator=(const CriticalSectionLocker&) = delete;
    virtual ~CriticalSectionLocker();

private:
    CriticalSection* section_;
};

}  // namespace brenhall
