// One parsed JSON document answering lookups by dotted path.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace brenhall {

// The integer part of a JSON number, clamped to the 32-bit range (an infinite or
// out-of-range value gives the nearer limit, never undefined behaviour).
std::int32_t JsonNumberToInt32(const nlohmann::json& number);

class JsonConfig {
public:
    // Deeper documents are refused, so that no later walk over them can exhaust the stack.
    static constexpr int kMaxDepth = 200;

    // True when the text parsed; otherwise the root is null and GetError tells why.
    bool Parse(const std::string& text);
    // The value at a dotted path ("a.b"), or null.
    nlohmann::json GetNode(const std::string& path) const;
    // Strings as they are, numbers as their integer part, booleans as "1"/"0";
    // anything else (and a missing path) gives the default.
    std::string GetString(const std::string& path, const std::string& defaultValue) const;

    const std::string& GetSource() const { return source_; }
    const std::string& GetError() const { return error_; }

private:
    std::string source_;
    nlohmann::json root_;
    std::string error_;
};

}  // namespace brenhall
