#include <brenhall/JsonConfig.h>

#include <brenhall/Text.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <cstdint>
#include <limits>
#include <vector>

namespace brenhall {

namespace {

// Deepest nesting of arrays and objects, strings skipped.
int NestingDepth(const std::string& text) {
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// A parser with json11's value model, which the configuration files were written for:
// string bytes are kept as they are (an ANSI-encoded id stays readable), and a number
// beyond a double's range is infinite instead of an error. The nesting was bounded before.
class LenientParser {
public:
    explicit LenientParser(const std::string& text) : text_(text) {}

    bool Parse(nlohmann::json& root, std::string& error) {
        try {
            root = Value();
            SkipBlanks();
            if (pos_ != text_.size()) Fail("unexpected trailing " + std::string(1, text_[pos_]));
            return true;
        } catch (const std::runtime_error& e) {
            error = e.what();
            return false;
        }
    }

private:
    [[noreturn]] static void Fail(const std::string& what) { throw std::runtime_error(what); }

    void SkipBlanks() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }

    char Next() {
        SkipBlanks();
        if (pos_ == text_.size()) Fail("unexpected end of input");
        return text_[pos_++];
    }

    void Word(const char* word) {
        const std::string expected(word);
        if (text_.compare(pos_ - 1, expected.size(), expected) != 0) Fail("expected " + expected);
        pos_ += expected.size() - 1;
    }

    nlohmann::json Value() {
        const char c = Next();
        switch (c) {
            case 'n':
                Word("null");
                return nullptr;
            case 't':
                Word("true");
                return true;
            case 'f':
                Word("false");
                return false;
            case '"':
                return String();
            case '[': {
                nlohmann::json array = nlohmann::json::array();
                SkipBlanks();
                if (pos_ < text_.size() && text_[pos_] == ']') {
                    ++pos_;
                    return array;
                }
                for (;;) {
                    array.push_back(Value());
                    const char d = Next();
                    if (d == ']') return array;
                    if (d != ',') Fail("expected ',' in list");
                }
            }
            case '{': {
                nlohmann::json object = nlohmann::json::object();
                if (Next() == '}') return object;
                --pos_;
                for (;;) {
                    if (Next() != '"') Fail("expected '\"' in object");
                    std::string key = String();
                    if (Next() != ':') Fail("expected ':' in object");
                    object[key] = Value();
                    const char d = Next();
                    if (d == '}') return object;
                    if (d != ',') Fail("expected ',' in object");
                }
            }
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return Number();
                Fail("expected value");
        }
    }

    static void AppendUtf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    std::uint32_t Hex4() {
        if (text_.size() - pos_ < 4) Fail("bad \\u escape");
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = text_[pos_++];
            value <<= 4;
            if (h >= '0' && h <= '9') {
                value |= static_cast<std::uint32_t>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                value |= static_cast<std::uint32_t>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                value |= static_cast<std::uint32_t>(h - 'A' + 10);
            } else {
                Fail("bad \\u escape");
            }
        }
        return value;
    }

    std::string String() {
        std::string out;
        for (;;) {
            if (pos_ == text_.size()) Fail("unexpected end of input in string");
            const char c = text_[pos_++];
            if (c == '"') return out;
            if (static_cast<unsigned char>(c) < 0x20) Fail("unescaped control character in string");
            if (c != '\\') {
                out += c;  // bytes as they are, UTF-8 or not
                continue;
            }
            if (pos_ == text_.size()) Fail("unexpected end of input in string");
            const char e = text_[pos_++];
            switch (e) {
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'u': {
                    std::uint32_t cp = Hex4();
                    // A surrogate pair makes one code point; a lone surrogate is kept as it is.
                    if (cp >= 0xD800 && cp <= 0xDBFF && text_.compare(pos_, 2, "\\u") == 0) {
                        const std::size_t mark = pos_;
                        pos_ += 2;
                        const std::uint32_t low = Hex4();
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        } else {
                            pos_ = mark;
                        }
                    }
                    AppendUtf8(out, cp);
                    break;
                }
                default:
                    Fail("invalid escape character in string");
            }
        }
    }

    static bool Digit(char c) { return c >= '0' && c <= '9'; }

    nlohmann::json Number() {
        const std::size_t start = pos_ - 1;
        std::size_t i = start;
        if (text_[i] == '-') ++i;
        if (i < text_.size() && text_[i] == '0') {
            ++i;
            if (i < text_.size() && Digit(text_[i])) Fail("leading 0s not permitted in numbers");
        } else if (i < text_.size() && Digit(text_[i])) {
            while (i < text_.size() && Digit(text_[i])) ++i;
        } else {
            Fail("invalid number");
        }
        bool integral = true;
        if (i < text_.size() && text_[i] == '.') {
            integral = false;
            ++i;
            if (i == text_.size() || !Digit(text_[i])) Fail("at least one digit required in fractional part");
            while (i < text_.size() && Digit(text_[i])) ++i;
        }
        if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
            integral = false;
            ++i;
            if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
            if (i == text_.size() || !Digit(text_[i])) Fail("at least one digit required in exponent");
            while (i < text_.size() && Digit(text_[i])) ++i;
        }
        pos_ = i;
        const std::string number = text_.substr(start, i - start);
        if (integral && number.size() <= 18) return std::stoll(number);
        // HUGE_VAL when out of range, as json11 reads it.
        return std::strtod(number.c_str(), nullptr);
    }

    const std::string& text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::int32_t JsonNumberToInt32(const nlohmann::json& number) {
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    if (number.is_number_unsigned()) {
        const auto value = number.get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int32_t>(value);
    }
    if (number.is_number_integer()) {
        const auto value = number.get<std::int64_t>();
        if (value < kMin) return kMin;
        if (value > kMax) return kMax;
        return static_cast<std::int32_t>(value);
    }
    const double value = std::trunc(number.get<double>());
    if (std::isnan(value)) return 0;
    if (value <= static_cast<double>(kMin)) return kMin;
    if (value >= static_cast<double>(kMax)) return kMax;
    return static_cast<std::int32_t>(value);
}

bool JsonConfig::Parse(const std::string& text) {
    source_ = text;
    root_ = nullptr;
    error_.clear();
    if (NestingDepth(text) > kMaxDepth) {
        error_ = "exceeded maximum nesting depth";
        return false;
    }
    LenientParser parser(text);
    if (!parser.Parse(root_, error_)) {
        root_ = nullptr;
        if (error_.empty()) error_ = "parse error";
    }
    return error_.empty();
}

nlohmann::json JsonConfig::GetNode(const std::string& path) const {
    std::vector<std::string> names;
    SplitString(path, names, '.', true);
    if (names.empty()) return nullptr;
    const nlohmann::json* node = &root_;
    for (const auto& name : names) {
        if (!node->is_object()) return nullptr;
        const auto member = node->find(name);
        if (member == node->end()) return nullptr;
        node = &*member;
    }
    return *node;
}

std::string JsonConfig::GetString(const std::string& path, const std::string& defaultValue) const {
    const nlohmann::json node = GetNode(path);
    if (node.is_string()) return node.get<std::string>();
    if (node.is_number()) return IntToString(JsonNumberToInt32(node));
    if (node.is_boolean()) return node.get<bool>() ? "1" : "0";
    return defaultValue;
}

}  // namespace brenhall
