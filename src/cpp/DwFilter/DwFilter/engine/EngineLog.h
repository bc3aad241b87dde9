// Log calls of the engine whose format is checked while compiling: every "%v"
// needs an argument and every argument a "%v". A lone '%' (say "Pid: %" with
// the v missing) makes the logging library write nothing, glue the text onto
// the thread's next line and keep the logger locked; here it does not compile.
#pragma once

#include <easylogging++.h>

#include <cstddef>
#include <type_traits>

namespace enginelog {

namespace detail {
// Called only when a format is wrong; not constexpr, so the call fails the build.
inline void FormatDoesNotMatchArguments() {}
}  // namespace detail

template <typename... Args>
struct Format {
    template <std::size_t N>
    consteval Format(const char (&format)[N]) : text(format) {
        std::size_t placeholders = 0;
        for (std::size_t i = 0; i + 1 < N; ++i) {
            if (format[i] != '%') continue;
            if (format[i + 1] == 'v') {
                ++placeholders;
            } else if (format[i + 1] != '%') {
                detail::FormatDoesNotMatchArguments();
            }
            ++i;
        }
        if (placeholders != sizeof...(Args)) detail::FormatDoesNotMatchArguments();
    }
    const char* text;
};

template <typename... Args>
void Info(el::Logger* log, Format<std::type_identity_t<Args>...> format, const Args&... args) {
    log->info(format.text, args...);
}

template <typename... Args>
void Error(el::Logger* log, Format<std::type_identity_t<Args>...> format, const Args&... args) {
    log->error(format.text, args...);
}

template <typename... Args>
void Warn(el::Logger* log, Format<std::type_identity_t<Args>...> format, const Args&... args) {
    log->warn(format.text, args...);
}

}  // namespace enginelog
