#include <brenhall/SecureBuffer.h>

#include <openssl/crypto.h>

#include <atomic>

namespace brenhall {

namespace {
std::atomic<WipeHook> g_hook{nullptr};
}

void SecureZero(void* data, std::size_t size) {
    if (data && size) OPENSSL_cleanse(data, size);
}

void SetWipeHook(WipeHook hook) {
    g_hook = hook;
}

void NotifyWipe(const void* data, std::size_t bytes) {
    if (WipeHook hook = g_hook.load(); hook && data && bytes) hook(data, bytes);
}

}  // namespace brenhall
