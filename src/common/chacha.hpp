// The ChaCha stream generator (Bernstein) with a 256-bit seed, a 64-bit block counter and a 64-bit stream
// number, both from 0. Draws read the keystream as consecutive little-endian 32-bit words; a 64-bit draw
// takes two of them, the first as the low half. Its block function is the one of `chacha12.hpp` (12 or 20 rounds).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/chacha12.hpp"

namespace qv {

template <int Rounds>
class ChaCha {
public:
    static_assert(Rounds % 2 == 0, "ChaCha runs double rounds");

    explicit ChaCha(const std::array<uint8_t, 32>& seed, uint64_t stream = 0)
    {
        for (int i = 0; i < 8; ++i)
            key_[i] = uint32_t(seed[4 * i]) | uint32_t(seed[4 * i + 1]) << 8 | uint32_t(seed[4 * i + 2]) << 16 |
                      uint32_t(seed[4 * i + 3]) << 24;
        stream_ = stream;
    }

    // Sets the block counter (the next keystream word is the first of that block).
    void seek_block(uint64_t block)
    {
        counter_ = block;
        index_ = 16;
    }

    uint32_t next_u32()
    {
        if (index_ == 16) refill();
        return block_[index_++];
    }

    uint64_t next_u64()
    {
        const uint64_t lo = next_u32();
        const uint64_t hi = next_u32();
        return lo | hi << 32;
    }

    // Uniform integer in [0, range) by widening multiplication with rejection (range > 0).
    uint64_t below(uint64_t range)
    {
        const uint64_t zone = (range << __builtin_clzll(range)) - 1;
        while (true) {
            const unsigned __int128 prod = static_cast<unsigned __int128>(next_u64()) * range;
            if (static_cast<uint64_t>(prod) <= zone) return static_cast<uint64_t>(prod >> 64);
        }
    }

    // One keystream block for the given state words 12..15 (exposed for known-answer tests).
    static std::array<uint32_t, 16> block(const std::array<uint32_t, 8>& key, const std::array<uint32_t, 4>& tail)
    {
        uint32_t in[16] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
        for (int i = 0; i < 8; ++i) in[4 + i] = key[i];
        for (int i = 0; i < 4; ++i) in[12 + i] = tail[i];
        uint32_t out[16];
        rng::chacha_block<Rounds>(in, out);
        std::array<uint32_t, 16> x;
        for (int i = 0; i < 16; ++i) x[i] = out[i];
        return x;
    }

private:
    void refill()
    {
        block_ = block(key_, {static_cast<uint32_t>(counter_), static_cast<uint32_t>(counter_ >> 32),
                              static_cast<uint32_t>(stream_), static_cast<uint32_t>(stream_ >> 32)});
        ++counter_;
        index_ = 0;
    }

    std::array<uint32_t, 8> key_{};
    uint64_t stream_ = 0;
    uint64_t counter_ = 0;
    std::array<uint32_t, 16> block_{};
    std::size_t index_ = 16;
};

using ChaCha12 = ChaCha<12>;

}  // namespace qv
