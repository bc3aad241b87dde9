// The address expressions: whatever the linear-time automaton takes must answer as the
// backtracking matcher does. Input: the expression, a NUL byte, the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "store/RegexFilter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    dwfuzz::Input input(data, size);
    const std::string expression = input.Piece();
    const std::string text(input.Rest());
    // Long expressions only slow the standard grammar's check down.
    if (expression.size() > 256) return 0;
    const brenhall::RegexMatcher matcher(expression);
    if (matcher.GetEngine() != brenhall::RegexMatcher::Engine::kLinear) {
        (void)matcher.Search(text);
        return 0;
    }
    const auto oracle = brenhall::RegexMatcher::BacktrackingOnly(expression);
    const brenhall::RegexAnswer expected = oracle->Search(text);
    if (expected == brenhall::RegexAnswer::kGaveUp) return 0;
    if (matcher.Search(text) != expected) {
        std::fprintf(stderr, "the automaton and the backtracking matcher disagree on '%s'\n",
                     expression.c_str());
        std::abort();
    }
    return 0;
}
