#include "store/AddressCache.h"

#include <cstring>
#include <functional>
#include <utility>

namespace brenhall {

struct alignas(64) AddressCache::Shard {
    std::mutex mutex;
    std::uint32_t clock = 0;
    Slot slots[kSetsPerShard * kWays];
};

AddressCache::Key::Key(std::string_view normalized, std::string_view host, std::string_view path,
                       std::string_view query)
    : parts{normalized, host, path, query} {
    // The normalised text is usually the other three joined, so it and their lengths
    // make the hash; equal hashes are told apart by the text itself.
    std::uint64_t h = std::hash<std::string_view>{}(normalized);
    const std::uint64_t lengths = (static_cast<std::uint64_t>(host.size()) << 42) ^
                                  (static_cast<std::uint64_t>(path.size()) << 21) ^ query.size();
    h ^= (lengths + 0x9E3779B97F4A7C15ULL) * 0xBF58476D1CE4E5B9ULL;
    hash = h ^ (h >> 31);
}

AddressCache::AddressCache() : shards_(std::make_unique<Shard[]>(kShards)) {}

AddressCache::~AddressCache() = default;

bool AddressCache::Matches(const Slot& slot, const Key& key) {
    if (!slot.used || slot.hash != key.hash) return false;
    std::size_t offset = 0;
    for (int i = 0; i < 4; ++i) {
        const std::string_view part = key.parts[i];
        if (slot.lengths[i] != part.size()) return false;
        if (part.size() != 0 && std::memcmp(slot.text.data() + offset, part.data(), part.size()) != 0)
            return false;
        offset += part.size();
    }
    return true;
}

bool AddressCache::Find(const Key& key, std::uint64_t generation, AddressAnswers& answers) {
    Shard& shard = shards_[key.hash % kShards];
    Slot* set = shard.slots + (key.hash / kShards) % kSetsPerShard * kWays;
    std::lock_guard lock(shard.mutex);
    for (std::size_t w = 0; w < kWays; ++w) {
        Slot& slot = set[w];
        if (slot.generation != generation || !Matches(slot, key)) continue;
        slot.lastUse = ++shard.clock;
        answers = slot.answers;
        return true;
    }
    return false;
}

void AddressCache::Store(const Key& key, std::uint64_t generation, const AddressAnswers& answers) {
    // The text is made before the lock is taken and the replaced one freed after it.
    std::string text;
    text.reserve(key.parts[0].size() + key.parts[1].size() + key.parts[2].size() + key.parts[3].size());
    for (const auto& part : key.parts) text.append(part);

    Shard& shard = shards_[key.hash % kShards];
    Slot* set = shard.slots + (key.hash / kShards) % kSetsPerShard * kWays;
    std::lock_guard lock(shard.mutex);
    Slot* target = nullptr;
    for (std::size_t w = 0; w < kWays && !target; ++w) {
        if (Matches(set[w], key)) target = &set[w];
    }
    for (std::size_t w = 0; w < kWays && !target; ++w) {
        if (!set[w].used || set[w].generation != generation) target = &set[w];
    }
    if (!target) {
        target = set;
        for (std::size_t w = 1; w < kWays; ++w) {
            // Wrapping-safe: the slot whose last use lies furthest back.
            if (shard.clock - set[w].lastUse > shard.clock - target->lastUse) target = &set[w];
        }
    }
    if (!target->used || !Matches(*target, key)) {
        target->hash = key.hash;
        for (int i = 0; i < 4; ++i) target->lengths[i] = static_cast<std::uint32_t>(key.parts[i].size());
        target->text.swap(text);
        target->used = true;
    }
    target->generation = generation;
    target->answers = answers;
    target->lastUse = ++shard.clock;
}

}  // namespace brenhall
