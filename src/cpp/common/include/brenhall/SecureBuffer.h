// Text that holds a secret (a password, decrypted bytes): a string whose every
// buffer is overwritten before it is given back, on every path out.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace brenhall {

// Overwrites `size` bytes so that the compiler cannot drop the writes.
void SecureZero(void* data, std::size_t size);

// Called with each buffer just before it is overwritten (tests watch the wipes).
using WipeHook = void (*)(const void* data, std::size_t bytes);
void SetWipeHook(WipeHook hook);
void NotifyWipe(const void* data, std::size_t bytes);

// Overwrites the string's whole buffer (not just its length) and empties it.
template <class String>
void SecureWipe(String& text) {
    text.resize(text.capacity());
    NotifyWipe(text.data(), text.size() * sizeof(typename String::value_type));
    SecureZero(text.data(), text.size() * sizeof(typename String::value_type));
    text.clear();
}

// An allocator that overwrites memory before it frees it, so that a string
// that grows leaves no copy behind.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) {
        NotifyWipe(p, n * sizeof(T));
        SecureZero(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const {
        return true;
    }
};

// The one type for secret text: narrow bytes or wide text. Copies wipe like
// the original; Take moves a plain string in and wipes the plain one.
template <class CharT>
class SecureText {
public:
    using String = std::basic_string<CharT, std::char_traits<CharT>, WipingAllocator<CharT>>;

    SecureText() = default;
    SecureText(const CharT* text) : text_(text) {}
    SecureText(const SecureText& other) : text_(other.text_) {}
    SecureText& operator=(const SecureText& other) {
        if (this != &other) {
            Wipe();
            text_ = other.text_;
        }
        return *this;
    }
    ~SecureText() { Wipe(); }

    template <class Plain>
    static SecureText Take(Plain& plain) {
        SecureText secret;
        secret.text_.assign(plain.data(), plain.size());
        SecureWipe(plain);
        return secret;
    }

    void Wipe() { SecureWipe(text_); }
    void Assign(const CharT* data, std::size_t length) {
        Wipe();
        text_.assign(data, length);
    }
    void Resize(std::size_t length) { text_.resize(length); }
    CharT* Data() { return text_.data(); }
    const CharT* c_str() const { return text_.c_str(); }
    const CharT* data() const { return text_.data(); }
    std::size_t size() const { return text_.size(); }
    bool empty() const { return text_.empty(); }
    bool operator==(const CharT* other) const { return text_ == other; }

private:
    String text_;
};

using SecureBytes = SecureText<char>;
using SecureWString = SecureText<wchar_t>;

}  // namespace brenhall
