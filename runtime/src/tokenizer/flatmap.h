#pragma once
// Open-addressing hash tables for the tokenizer's hot lookups. Both are built once at load and
// then only read (the word cache is the exception and has its own lock). Keys of StringIdMap
// live in an arena owned by the caller, so a vocabulary of 128k entries costs two allocations.
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/largearray.h"

namespace orisona::tok {

inline std::uint64_t mix(std::uint64_t h)
{
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ull;
    h ^= h >> 32;
    return h;
}

inline std::uint64_t hashBytes(std::string_view s)
{
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
    const char* p = s.data();
    std::size_t n = s.size();
    while (n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
        h ^= h >> 29;
        p += 8;
        n -= 8;
    }
    if (n) {
        std::uint64_t w = 0;
        std::memcpy(&w, p, n);
        h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
    }
    return mix(h);
}

// The first (up to) eight bytes of a key as an integer, zero-padded.
inline std::uint64_t keyPrefix(std::string_view s)
{
    std::uint64_t w = 0;
    std::memcpy(&w, s.data(), s.size() < 8 ? s.size() : 8);
    return w;
}

// Maps a byte string (stored at arena[offset, offset+length)) to an int32 value. Each slot
// keeps the key's first eight bytes, so most vocabulary lookups never touch the arena.
class StringIdMap {
public:
    void reserve(std::size_t n)
    {
        const std::size_t cap = std::bit_ceil(std::max<std::size_t>(16, n + n / 3 + 1));
        m_slots.assign(cap, Slot {});
        m_mask = cap - 1;
        m_size = 0;
    }

    // `arena` must stay valid and unmoved while the map is used. Returns false if present.
    bool insert(const std::string& arena, std::uint32_t offset, std::uint32_t length, std::int32_t value)
    {
        return insertHashed(
            arena, offset, length, value, hashBytes(std::string_view(arena.data() + offset, length)));
    }

    // `h` is hashBytes() of the key, computed earlier (after a prefetch(h)).
    bool insertHashed(const std::string& arena, std::uint32_t offset, std::uint32_t length,
        std::int32_t value, std::uint64_t h)
    {
        if ((m_size + 1) * 4 > m_slots.size() * 3) {
            grow(arena);
        }
        const std::string_view key(arena.data() + offset, length);
        const std::uint64_t prefix = keyPrefix(key);
        for (std::size_t i = h & m_mask;; i = (i + 1) & m_mask) {
            Slot& s = m_slots[i];
            if (s.value < 0) {
                s = Slot { prefix, std::uint32_t(h >> 32), offset, length, value };
                ++m_size;
                return true;
            }
            if (matches(s, arena, key, prefix, std::uint32_t(h >> 32)))
                return false;
        }
    }

    std::int32_t find(const std::string& arena, std::string_view key) const
    {
        return findHashed(arena, key, hashBytes(key));
    }

    // For batched lookups: start loading the slot of hash `h`, then findHashed() it later.
    void prefetch(std::uint64_t h) const
    {
        if (!m_slots.empty())
            __builtin_prefetch(&m_slots[h & m_mask]);
    }

    std::int32_t findHashed(const std::string& arena, std::string_view key, std::uint64_t h) const
    {
        if (m_slots.empty())
            return -1;
        const std::uint64_t prefix = keyPrefix(key);
        for (std::size_t i = h & m_mask;; i = (i + 1) & m_mask) {
            const Slot& s = m_slots[i];
            if (s.value < 0)
                return -1;
            if (matches(s, arena, key, prefix, std::uint32_t(h >> 32)))
                return s.value;
        }
    }

    std::size_t size() const { return m_size; }

private:
    struct Slot {
        std::uint64_t prefix = 0;
        std::uint32_t hash = 0;
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
        std::int32_t value = -1;
    };

    static bool matches(const Slot& s, const std::string& arena, std::string_view key, std::uint64_t prefix,
        std::uint32_t hash)
    {
        if (s.hash != hash || s.length != key.size() || s.prefix != prefix)
            return false;
        return key.size() <= 8
            || std::memcmp(arena.data() + s.offset + 8, key.data() + 8, key.size() - 8) == 0;
    }

    void grow(const std::string& arena)
    {
        LargeArray<Slot> old = std::move(m_slots);
        const std::size_t count = m_size;
        reserve(std::max<std::size_t>(count * 2, 16));
        for (const Slot& s : old)
            if (s.value >= 0)
                insert(arena, s.offset, s.length, s.value);
    }

    LargeArray<Slot> m_slots;
    std::size_t m_mask = 0;
    std::size_t m_size = 0;
};

// Maps a pair of token ids to the merge's rank and the id it produces.
class PairMap {
public:
    struct Merge {
        std::int32_t rank = -1;
        std::int32_t id = -1;
    };

    // Load factor at most 3/4: the merge table is the largest structure built at load.
    void reserve(std::size_t n)
    {
        const std::size_t cap = std::bit_ceil(std::max<std::size_t>(16, n + n / 3 + 1));
        m_slots.assign(cap, Slot {});
        m_mask = cap - 1;
        m_size = 0;
    }

    static std::uint64_t key(std::int32_t a, std::int32_t b)
    {
        return (std::uint64_t(std::uint32_t(a)) << 32) | std::uint32_t(b);
    }

    // Keeps the first (lowest) rank when a pair is listed twice, as the reference does not
    // define a later duplicate to win either. Returns false for a duplicate.
    bool insert(std::int32_t a, std::int32_t b, Merge m)
    {
        if ((m_size + 1) * 4 > m_slots.size() * 3) {
            LargeArray<Slot> old = std::move(m_slots);
            reserve(std::max<std::size_t>(m_size * 2, 16));
            for (const Slot& s : old)
                if (s.merge.rank >= 0)
                    place(s.key, s.merge);
        }
        return place(key(a, b), m);
    }

    void prefetch(std::int32_t a, std::int32_t b) const
    {
        if (!m_slots.empty())
            __builtin_prefetch(&m_slots[mix(key(a, b)) & m_mask]);
    }

    Merge find(std::int32_t a, std::int32_t b) const
    {
        if (m_slots.empty())
            return {};
        const std::uint64_t k = key(a, b);
        for (std::size_t i = mix(k) & m_mask;; i = (i + 1) & m_mask) {
            const Slot& s = m_slots[i];
            if (s.merge.rank < 0)
                return {};
            if (s.key == k)
                return s.merge;
        }
    }

    std::size_t size() const { return m_size; }

private:
    struct Slot {
        std::uint64_t key = 0;
        Merge merge;
    };

    bool place(std::uint64_t k, Merge m)
    {
        for (std::size_t i = mix(k) & m_mask;; i = (i + 1) & m_mask) {
            Slot& s = m_slots[i];
            if (s.merge.rank < 0) {
                s = Slot { k, m };
                ++m_size;
                return true;
            }
            if (s.key == k)
                return false;
        }
    }

    LargeArray<Slot> m_slots;
    std::size_t m_mask = 0;
    std::size_t m_size = 0;
};

} // namespace orisona::tok
