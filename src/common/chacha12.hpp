// ChaCha12 stream generator and the per-thread generator seeded from operating-system entropy.
// No library in the stack offers ChaCha with 12 rounds, so the block function is written here (RFC 8439
// layout: 4 constant words, 8 key words, a 64-bit block counter in words 12-13, a 64-bit stream id in 14-15).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qv::rng {

// One ChaCha block with `Rounds` rounds (20 for the RFC test vectors, 12 here): out = rounds(in) + in.
template <int Rounds>
void chacha_block(const std::uint32_t (&in)[16], std::uint32_t (&out)[16]);

// A ChaCha12 keystream read as 64-bit outputs (two consecutive little-endian 32-bit words, low word first).
class ChaCha12 {
public:
    explicit ChaCha12(const std::array<std::uint32_t, 8>& key, std::uint64_t stream = 0);
    std::uint64_t next_u64();
    std::uint64_t blocks_used() const { return counter_; }

private:
    void refill();
    std::uint32_t state_[16];
    std::uint32_t buf_[16];
    unsigned pos_ = 16;  // next unread word of buf_
    std::uint64_t counter_ = 0;
};

// The calling thread's generator: keyed from the operating system on first use, re-keyed after every
// 64 KiB of output and in a child after fork (so parent and child never share a stream).
class ThreadRng {
public:
    std::uint64_t next_u64();

private:
    friend ThreadRng& thread_rng();
    ThreadRng();
    void rekey();
    ChaCha12 core_;
    std::uint64_t fork_epoch_ = 0;
};

ThreadRng& thread_rng();

// Fills `key` from getrandom (falling back to /dev/urandom, then std::random_device); never fails.
void os_entropy(std::array<std::uint32_t, 8>& key);

}  // namespace qv::rng
