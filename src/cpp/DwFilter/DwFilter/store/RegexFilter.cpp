#include "store/RegexFilter.h"

#include <bitset>
#include <charconv>
#include <cstdio>
#include <exception>
#include <regex>

#include <boost/regex.hpp>
#include <re2/re2.h>

namespace brenhall {

namespace {

using ByteSet = std::bitset<256>;

ByteSet Bytes(unsigned lo, unsigned hi) {
    ByteSet s;
    for (unsigned b = lo; b <= hi; ++b) s.set(b);
    return s;
}

// The classes as the backtracking matcher reads them over bytes in the "C" locale
// (nothing above 0x7F is a digit, letter or space); the tests hold all 256 bytes to it.
ByteSet DigitBytes() {
    return Bytes('0', '9');
}
ByteSet WordBytes() {
    return Bytes('0', '9') | Bytes('A', 'Z') | Bytes('a', 'z') | Bytes('_', '_');
}
ByteSet SpaceBytes() {
    return Bytes('\t', '\r') | Bytes(' ', ' ');
}
// '.' with match_not_dot_newline stops at '\n', '\f' and '\r'.
ByteSet DotBytes() {
    ByteSet s = ~ByteSet();
    s.reset('\n');
    s.reset('\f');
    s.reset('\r');
    return s;
}
// "\v" outside a class is the vertical space class; inside one it is the byte 0x0B.
ByteSet VerticalSpaceBytes() {
    return Bytes('\n', '\r');
}

std::string ByteText(unsigned b) {
    char text[8];
    std::snprintf(text, sizeof text, "\\x{%02x}", b);
    return text;
}

std::string ClassText(const ByteSet& set) {
    if (set.none()) return "[^\\x{00}-\\x{ff}]";
    std::string text = "[";
    for (unsigned b = 0; b < 256;) {
        if (!set.test(b)) {
            ++b;
            continue;
        }
        unsigned end = b;
        while (end + 1 < 256 && set.test(end + 1)) ++end;
        text += ByteText(b);
        if (end > b) text += "-" + ByteText(end);
        b = end + 1;
    }
    return text + "]";
}

bool IsAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// An escaped printable punctuation byte that stands for itself. "\<", "\>", "\`" and "\'"
// are word and text anchors to the backtracking matcher and stay with it.
bool IsLiteralEscape(unsigned char c) {
    if (c < 0x20 || c > 0x7E || IsAsciiAlnum(c)) return false;
    return c != '<' && c != '>' && c != '`' && c != '\'';
}

// RE2's memory for one expression.
constexpr std::int64_t kMaxLinearMemory = 1 << 20;

// The largest count of a repetition the automaton takes.
constexpr unsigned kMaxRepeat = 1000;

class Translator {
public:
    explicit Translator(const std::string& expression) : e_(expression) {}

    std::optional<std::string> Run() {
        while (ok_ && i_ < e_.size()) Step();
        if (!ok_ || depth_ != 0) return std::nullopt;
        return out_;
    }

private:
    void Fail() { ok_ = false; }
    bool At(char c, std::size_t ahead = 0) const { return i_ + ahead < e_.size() && e_[i_ + ahead] == c; }

    void Atom(const std::string& text) {
        out_ += text;
        quantifiable_ = true;
    }
    void Assertion(const std::string& text) {
        out_ += text;
        quantifiable_ = false;
    }

    void Step() {
        const unsigned char c = static_cast<unsigned char>(e_[i_++]);
        switch (c) {
            case '|':
                Assertion("|");
                return;
            case '(':
                // Only plain and non-capturing groups: look-arounds need backtracking.
                if (At('?')) {
                    if (!At(':', 1)) return Fail();
                    i_ += 2;
                }
                ++depth_;
                Assertion("(?:");
                return;
            case ')':
                if (depth_ == 0) return Fail();
                --depth_;
                Atom(")");
                return;
            case '^':
            case '$':
                // Without multi-line mode both readers anchor at the text's ends only.
                Assertion(std::string(1, static_cast<char>(c)));
                return;
            case '.':
                Atom(ClassText(DotBytes()));
                return;
            case '[':
                return Class();
            case '\\':
                return Escape();
            case '*':
            case '+':
            case '?':
                return Quantifier(std::string(1, static_cast<char>(c)));
            case '{':
                return Braces();
            case ']':
            case '}':
                return Fail();
            default:
                Atom(IsAsciiAlnum(c) ? std::string(1, static_cast<char>(c)) : ByteText(c));
        }
    }

    // Whether a match exists does not depend on greed, so a lazy '?' is kept as it is.
    void Quantifier(const std::string& text) {
        if (!quantifiable_) return Fail();
        out_ += text;
        if (At('?')) {
            out_ += '?';
            ++i_;
        }
        quantifiable_ = false;  // a second quantifier is possessive or an error to Boost
    }

    bool Count(unsigned& value) {
        const std::size_t start = i_;
        value = 0;
        while (i_ < e_.size() && e_[i_] >= '0' && e_[i_] <= '9') {
            value = value * 10 + static_cast<unsigned>(e_[i_] - '0');
            if (value > kMaxRepeat) return false;
            ++i_;
        }
        return i_ > start;
    }

    void Braces() {
        unsigned low = 0;
        unsigned high = 0;
        if (!Count(low)) return Fail();
        std::string text = "{" + std::to_string(low);
        if (At(',')) {
            ++i_;
            text += ',';
            if (!At('}')) {
                if (!Count(high) || high < low) return Fail();
                text += std::to_string(high);
            }
        }
        if (!At('}')) return Fail();
        ++i_;
        Quantifier(text + "}");
    }

    // One escaped byte or class; false when it is neither.
    bool EscapedItem(bool inClass, ByteSet& set, bool& single) {
        if (i_ >= e_.size()) return false;
        const unsigned char c = static_cast<unsigned char>(e_[i_++]);
        single = true;
        set.reset();
        switch (c) {
            case 'd':
                set = DigitBytes(), single = false;
                return true;
            case 'D':
                set = ~DigitBytes(), single = false;
                return true;
            case 'w':
                set = WordBytes(), single = false;
                return true;
            case 'W':
                set = ~WordBytes(), single = false;
                return true;
            case 's':
                set = SpaceBytes(), single = false;
                return true;
            case 'S':
                set = ~SpaceBytes(), single = false;
                return true;
            case 'f':
                set.set('\f');
                return true;
            case 'n':
                set.set('\n');
                return true;
            case 'r':
                set.set('\r');
                return true;
            case 't':
                set.set('\t');
                return true;
            case 'v':
                if (inClass) {
                    set.set('\v');
                } else {
                    set = VerticalSpaceBytes(), single = false;
                }
                return true;
            case 'x': {
                // The standard grammar has taken exactly two digits; Boost reads no more.
                if (i_ + 2 > e_.size() || e_[i_] == '+' || e_[i_] == '-') return false;
                unsigned value = 0;
                const char* digits = e_.data() + i_;
                if (std::from_chars(digits, digits + 2, value, 16).ptr != digits + 2) return false;
                i_ += 2;
                set.set(value);
                return true;
            }
            default:
                if (!IsLiteralEscape(c)) return false;
                set.set(c);
                return true;
        }
    }

    void Escape() {
        if (At('b')) {
            // A word boundary with the same word bytes, [0-9A-Za-z_]. Boost's "\B" never
            // holds at the text's ends, unlike the standard grammar's: it stays with Boost.
            Assertion("\\b");
            ++i_;
            return;
        }
        ByteSet set;
        bool single = false;
        if (!EscapedItem(false, set, single)) return Fail();
        Atom(ClassText(set));
    }

    // One member of a class: a byte or a class escape.
    bool ClassItem(ByteSet& set, bool& single) {
        if (i_ >= e_.size()) return false;
        const char c = e_[i_];
        if (c == '[' && (At(':', 1) || At('=', 1) || At('.', 1))) return false;  // POSIX classes
        if (c == '\\') {
            ++i_;
            if (At('b')) {  // a backspace inside a class
                ++i_;
                set.reset();
                set.set('\b');
                single = true;
                return true;
            }
            return EscapedItem(true, set, single);
        }
        ++i_;
        set.reset();
        set.set(static_cast<unsigned char>(c));
        single = true;
        return true;
    }

    void Class() {
        const bool negated = At('^');
        if (negated) ++i_;
        // "[]" and "[^]" are read differently by the two grammars.
        if (At(']')) return Fail();
        ByteSet members;
        int negatedClasses = 0;
        while (true) {
            if (i_ >= e_.size()) return Fail();
            if (At(']')) {
                ++i_;
                break;
            }
            // Boost takes the bytes outside all of "\D", "\W" and "\S" of one class, not
            // outside any one of them: "[\S\W]" leaves out spaces and word bytes alike.
            if (At('\\') && (At('D', 1) || At('W', 1) || At('S', 1)) && ++negatedClasses > 1) return Fail();
            ByteSet item;
            bool single = false;
            if (!ClassItem(item, single)) return Fail();
            if (At('-') && !At(']', 1)) {
                ++i_;
                ByteSet last;
                bool lastSingle = false;
                if (!single || !ClassItem(last, lastSingle) || !lastSingle) return Fail();
                unsigned lo = 0;
                unsigned hi = 0;
                while (!item.test(lo)) ++lo;
                while (!last.test(hi)) ++hi;
                if (hi < lo) return Fail();
                members |= Bytes(lo, hi);
                // "[a-b-c]": the dash after a range is read differently.
                if (At('-') && !At(']', 1)) return Fail();
                continue;
            }
            members |= item;
        }
        Atom(ClassText(negated ? ~members : members));
    }

    const std::string& e_;
    std::size_t i_ = 0;
    std::string out_;
    bool ok_ = true;
    bool quantifiable_ = false;
    std::size_t depth_ = 0;
};

}  // namespace

namespace {

// A back-reference or count of more than nine digits. The standard library accumulates
// those in a long without a check (undefined past 19 digits); no such count or group
// number could compile anyway.
bool HasOverlongNumber(const std::string& e) {
    constexpr std::size_t kMaxDigits = 9;
    const auto digitsFrom = [&](std::size_t j) {
        std::size_t k = j;
        while (k < e.size() && e[k] >= '0' && e[k] <= '9') ++k;
        return k - j;
    };
    bool inClass = false;
    bool inBraces = false;
    for (std::size_t i = 0; i < e.size(); ++i) {
        const char c = e[i];
        if (c == '\\') {
            const std::size_t digits = digitsFrom(i + 1);
            if (digits > kMaxDigits) return true;
            i += digits > 0 ? digits : 1;
        } else if (inClass) {
            inClass = c != ']';
        } else if (c == '[') {
            inClass = true;
        } else if (c == '{' || c == '}') {
            inBraces = c == '{';
        } else if (inBraces) {
            const std::size_t digits = digitsFrom(i);
            if (digits > kMaxDigits) return true;
            if (digits > 0) i += digits - 1;
        }
    }
    return false;
}

}  // namespace

bool IsEcmaScriptExpression(const std::string& expression) {
    if (HasOverlongNumber(expression)) return false;
    // Only compiled here, never matched: the standard matcher recurses per character and
    // could overflow the stack on a long address.
    try {
        const std::regex check(expression, std::regex::ECMAScript);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string BoostFormOfEcmaScript(const std::string& expression) {
    // The standard grammar reads an escaped letter without a meaning of its own as the
    // letter; Boost gives several of them one (\A, \z, \Q, \e, \h ...). Those letters go
    // to Boost bare.
    static constexpr std::string_view kEscapedLetters = "dDsSwWbBfnrtvcxu";
    std::string result;
    result.reserve(expression.size());
    for (std::size_t i = 0; i < expression.size(); ++i) {
        const char c = expression[i];
        if (c != '\\' || i + 1 == expression.size()) {
            result += c;
            continue;
        }
        const char next = expression[++i];
        const bool letter = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z');
        if (!letter || kEscapedLetters.find(next) != std::string_view::npos) result += '\\';
        result += next;
    }
    return result;
}

std::optional<std::string> LinearFormOfBoostForm(const std::string& boostForm) {
    return Translator(boostForm).Run();
}

struct RegexMatcher::Engines {
    std::unique_ptr<const boost::regex> backtracking;
    std::unique_ptr<const re2::RE2> linear;
};

RegexMatcher::RegexMatcher(const std::string& expression) : RegexMatcher(expression, true) {}

std::unique_ptr<RegexMatcher> RegexMatcher::BacktrackingOnly(const std::string& expression) {
    return std::unique_ptr<RegexMatcher>(new RegexMatcher(expression, false));
}

RegexMatcher::RegexMatcher(const std::string& expression, bool allowLinear) : engines_(new Engines) {
    // Boost's ECMAScript flag alone is its Perl grammar: it takes syntax that the standard
    // grammar refuses, and its ^ and $ match at embedded line breaks. An expression that
    // the standard grammar refuses never matches; no_mod_m keeps ^ and $ at the text's ends.
    // An expression that Boost refuses never matches either, whichever engine would decide.
    if (!IsEcmaScriptExpression(expression)) return;
    const std::string boostForm = BoostFormOfEcmaScript(expression);
    try {
        engines_->backtracking = std::make_unique<const boost::regex>(
            boostForm, boost::regex::ECMAScript | boost::regex::no_mod_m);
    } catch (const std::exception&) {
        return;
    }
    engine_ = Engine::kBacktracking;
    if (!allowLinear) return;
    const std::optional<std::string> linearForm = LinearFormOfBoostForm(boostForm);
    if (!linearForm) return;
    re2::RE2::Options options;
    options.set_encoding(re2::RE2::Options::EncodingLatin1);  // one byte, one character
    options.set_case_sensitive(true);
    options.set_never_capture(true);
    options.set_log_errors(false);
    // Per expression, program and state cache together: a hostile address that keeps making
    // new states restarts the cache (or falls to RE2's NFA, linear still), so a thousand
    // filters cannot take more than about 1 GB.
    options.set_max_mem(kMaxLinearMemory);
    // Searched as an anchored match after any bytes: RE2's unanchored search skips ahead to
    // a literal prefix in its UTF-8 form even in Latin-1 mode, and so misses a prefix byte
    // above 0x7F ("\xE9$|\xE9" finds nothing in "x\xE9").
    auto linear = std::make_unique<const re2::RE2>("(?s:.)*?(?:" + *linearForm + ")", options);
    // Too large a program (nested counted repetitions) stays with the backtracking matcher.
    if (!linear->ok()) return;
    engines_->linear = std::move(linear);
    engines_->backtracking.reset();
    engine_ = Engine::kLinear;
}

RegexMatcher::~RegexMatcher() = default;

RegexAnswer RegexMatcher::Search(std::string_view text) const {
    switch (engine_) {
        case Engine::kNone:
            return RegexAnswer::kNoMatch;
        case Engine::kLinear:
            return engines_->linear->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                                           re2::RE2::ANCHOR_START, nullptr, 0)
                       ? RegexAnswer::kMatch
                       : RegexAnswer::kNoMatch;
        case Engine::kBacktracking:
            break;
    }
    try {
        // '.' stops at line breaks, as in the standard grammar.
        return boost::regex_search(text.begin(), text.end(), *engines_->backtracking,
                                   boost::match_not_dot_newline)
                   ? RegexAnswer::kMatch
                   : RegexAnswer::kNoMatch;
    } catch (const std::exception&) {
        // Boost's complexity limit, or its memory for the backtracking states.
        return RegexAnswer::kGaveUp;
    }
}

}  // namespace brenhall
