#include <brenhall/JsonConfig.h>

#include <brenhall/Text.h>

#include <cmath>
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

// The integer part of a number, clamped to the 32-bit range.
std::int32_t ToInt32(const nlohmann::json& number) {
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

}  // namespace

bool JsonConfig::Parse(const std::string& text) {
    source_ = text;
    root_ = nullptr;
    error_.clear();
    if (NestingDepth(text) > kMaxDepth) {
        error_ = "exceeded maximum nesting depth";
        return false;
    }
    try {
        root_ = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        root_ = nullptr;
        error_ = e.what();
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
    if (node.is_number()) return IntToString(ToInt32(node));
    if (node.is_boolean()) return node.get<bool>() ? "1" : "0";
    return defaultValue;
}

}  // namespace brenhall
