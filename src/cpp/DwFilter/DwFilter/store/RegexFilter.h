// The address expressions of the content filters. Each is an ECMAScript expression as
// the backtracking matcher (Boost.Regex) reads it; where the expression has nothing that
// only backtracking can decide (back-references, look-arounds and the rarer escapes), it
// is translated into a linear-time automaton's syntax (RE2) with the same meaning over
// bytes and decided there, exactly, in time linear in the address.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brenhall {

enum class RegexAnswer : std::uint8_t {
    kNoMatch,
    kMatch,
    kGaveUp,  // the backtracking matcher refused to go on: the text was too complex for it
};

class RegexMatcher {
public:
    enum class Engine : std::uint8_t {
        kNone,          // the expression does not compile: it never matches
        kLinear,        // decided by the automaton, never gives up
        kBacktracking,  // decided by the backtracking matcher, which may give up
    };

    explicit RegexMatcher(const std::string& expression);
    // The backtracking matcher even where the automaton could decide: the reference of the
    // tests and benchmarks.
    static std::unique_ptr<RegexMatcher> BacktrackingOnly(const std::string& expression);
    ~RegexMatcher();
    RegexMatcher(const RegexMatcher&) = delete;
    RegexMatcher& operator=(const RegexMatcher&) = delete;

    Engine GetEngine() const { return engine_; }
    // Searched anywhere in the text.
    RegexAnswer Search(std::string_view text) const;
    // True the first time only, so that a give-up is logged once per expression.
    bool FirstGiveUp() const { return !gaveUpNoted_.exchange(true, std::memory_order_relaxed); }

private:
    struct Engines;
    RegexMatcher(const std::string& expression, bool allowLinear);

    std::unique_ptr<Engines> engines_;
    Engine engine_ = Engine::kNone;
    mutable std::atomic<bool> gaveUpNoted_{false};
};

// True when the standard library's ECMAScript grammar takes the expression.
bool IsEcmaScriptExpression(const std::string& expression);

// The expression as the backtracking matcher is given it: an escaped letter that has no
// meaning of its own in ECMAScript stands for the letter.
std::string BoostFormOfEcmaScript(const std::string& expression);

// The Boost form of an expression written in the automaton's syntax, with each character
// class spelled out as bytes; nothing when the expression holds a construct that is not
// translated (it is then left to the backtracking matcher).
std::optional<std::string> LinearFormOfBoostForm(const std::string& boostForm);

}  // namespace brenhall
