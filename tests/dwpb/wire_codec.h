// A tiny protobuf wire encoder and decoder written from the wire format alone, so the tests
// can check the generated code against bytes it did not produce itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace dwpb_test::wire {

enum WireType : int { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

inline std::string Varint(uint64_t value) {
    std::string out;
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
    return out;
}

inline std::string Tag(uint32_t field, WireType type) {
    return Varint((static_cast<uint64_t>(field) << 3) | static_cast<uint64_t>(type));
}

inline std::string VarintField(uint32_t field, uint64_t value) {
    return Tag(field, kVarint) + Varint(value);
}

inline std::string BytesField(uint32_t field, std::string_view bytes) {
    return Tag(field, kLengthDelimited) + Varint(bytes.size()) + std::string(bytes);
}

inline std::string Fixed32Field(uint32_t field, uint32_t value) {
    std::string out = Tag(field, kFixed32);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return out;
}

inline std::string Fixed64Field(uint32_t field, uint64_t value) {
    std::string out = Tag(field, kFixed64);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return out;
}

// One top-level record: its field number, wire type and value (numeric or the raw bytes).
struct Record {
    uint32_t field = 0;
    int type = 0;
    uint64_t number = 0;
    std::string bytes;

    friend bool operator==(const Record& a, const Record& b) {
        return std::tie(a.field, a.type, a.number, a.bytes) == std::tie(b.field, b.type, b.number, b.bytes);
    }
};

inline bool ReadVarint(std::string_view& in, uint64_t* value) {
    uint64_t result = 0;
    for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
        const auto byte = static_cast<uint8_t>(in.front());
        in.remove_prefix(1);
        result |= static_cast<uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) {
            *value = result;
            return true;
        }
    }
    return false;
}

// Splits a message into its top-level records; false on anything malformed (groups included).
inline bool Decode(std::string_view in, std::vector<Record>* records) {
    records->clear();
    while (!in.empty()) {
        uint64_t tag = 0;
        if (!ReadVarint(in, &tag) || (tag >> 3) == 0 || (tag >> 3) > 0x1fffffff) return false;
        Record r;
        r.field = static_cast<uint32_t>(tag >> 3);
        r.type = static_cast<int>(tag & 7);
        switch (r.type) {
            case kVarint:
                if (!ReadVarint(in, &r.number)) return false;
                break;
            case kFixed64:
            case kFixed32: {
                const size_t n = r.type == kFixed64 ? 8 : 4;
                if (in.size() < n) return false;
                for (size_t i = 0; i < n; ++i)
                    r.number |= static_cast<uint64_t>(static_cast<uint8_t>(in[i])) << (8 * i);
                in.remove_prefix(n);
                break;
            }
            case kLengthDelimited: {
                uint64_t length = 0;
                if (!ReadVarint(in, &length) || length > in.size()) return false;
                r.bytes = std::string(in.substr(0, length));
                in.remove_prefix(length);
                break;
            }
            default:
                return false;
        }
        records->push_back(std::move(r));
    }
    return true;
}

}  // namespace dwpb_test::wire
