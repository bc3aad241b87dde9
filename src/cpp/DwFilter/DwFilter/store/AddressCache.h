// What the databases answered for recently classified addresses, so that a repeated
// address is decided without making or looking up any key. Entries carry the generation
// of both database files they were read at and count only while it is current.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "store/DvDbFile.h"

namespace brenhall {

// One database's answer for an address: which entry its fallback keys found, if any.
struct AddressAnswers {
    enum : std::uint8_t { kUnknown = 0, kNotFound = 1, kFound = 2 };
    std::uint8_t client = kUnknown;
    std::uint8_t system = kUnknown;
    HashBytes clientBytes{};
    HashBytes systemBytes{};

    bool operator==(const AddressAnswers&) const = default;
};

class AddressCache {
public:
    // The address as the decision receives it; all four parts take part in the key.
    struct Key {
        Key(std::string_view normalized, std::string_view host, std::string_view path,
            std::string_view query);
        std::string_view parts[4];
        std::uint64_t hash;
    };

    // Shards times sets times ways: the addresses kept at most.
    static constexpr std::size_t kShards = 64;
    static constexpr std::size_t kSetsPerShard = 16;
    static constexpr std::size_t kWays = 4;
    static constexpr std::size_t kCapacity = kShards * kSetsPerShard * kWays;

    AddressCache();
    AddressCache(const AddressCache&) = delete;
    AddressCache& operator=(const AddressCache&) = delete;
    ~AddressCache();

    // True when the address was stored at this generation.
    bool Find(const Key& key, std::uint64_t generation, AddressAnswers& answers);
    // Keeps the answers, replacing the entry of the set used longest ago when it is full.
    void Store(const Key& key, std::uint64_t generation, const AddressAnswers& answers);

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::uint64_t generation = 0;
        std::uint32_t lastUse = 0;
        bool used = false;
        std::uint32_t lengths[4] = {};
        std::string text;  // the four parts one after the other
        AddressAnswers answers;
    };
    struct Shard;

    static bool Matches(const Slot& slot, const Key& key);

    std::unique_ptr<Shard[]> shards_;
};

}  // namespace brenhall
