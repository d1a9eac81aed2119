// The ChaCha stream generator (Bernstein) with a 256-bit seed, a 64-bit block counter and a 64-bit stream
// number, both from 0. Draws read the keystream as consecutive little-endian 32-bit words; a 64-bit draw
// takes two of them, the first as the low half. Debian's crypto libraries offer only the 20-round variant
// behind a byte-stream API, so this small generator is the module's own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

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
        std::array<uint32_t, 16> in{0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
        for (int i = 0; i < 8; ++i) in[4 + i] = key[i];
        for (int i = 0; i < 4; ++i) in[12 + i] = tail[i];
        std::array<uint32_t, 16> x = in;
        for (int r = 0; r < Rounds; r += 2) {
            quarter(x, 0, 4, 8, 12);
            quarter(x, 1, 5, 9, 13);
            quarter(x, 2, 6, 10, 14);
            quarter(x, 3, 7, 11, 15);
            quarter(x, 0, 5, 10, 15);
            quarter(x, 1, 6, 11, 12);
            quarter(x, 2, 7, 8, 13);
            quarter(x, 3, 4, 9, 14);
        }
        for (int i = 0; i < 16; ++i) x[i] += in[i];
        return x;
    }

private:
    static uint32_t rotl(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }
    static void quarter(std::array<uint32_t, 16>& x, int a, int b, int c, int d)
    {
        x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
        x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
        x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
        x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
    }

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
