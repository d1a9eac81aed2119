/*
 * Produces 64-bit random numbers for each thread from a ChaCha block function run with 12 rounds.
 * A ThreadRng owns a ChaCha12 keyed from os_entropy. ChaCha12 computes a 16-word block, hands out
 * two words per call, and computes the next block with a higher counter once the buffer runs out.
 * ThreadRng swaps in a freshly keyed ChaCha12 after 1024 blocks, or when the fork handler has
 * changed the epoch since the last keying.
 */
#include "common/chacha12.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

namespace qv::rng {

namespace {

// Valid only for c in 1..31, since c = 0 would shift by 32; the callers pass 16, 12, 8 and 7.
inline std::uint32_t rotl(std::uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

inline void quarter(std::uint32_t* x, int a, int b, int c, int d)
{
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
}

// Re-key after this many 64-byte blocks (64 KiB of output).
constexpr std::uint64_t kRekeyBlocks = 1024;

// Bumped in the child after each fork, so a ThreadRng whose stored epoch differs knows it is
// running in a child.
std::atomic<std::uint64_t> g_fork_epoch{0};

void on_fork_child() { g_fork_epoch.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t fork_epoch()
{
    // The static initialiser registers the handler once, on the first call. The ThreadRng
    // constructor makes that call, so no keyed generator exists before the handler does.
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, &on_fork_child);
        return true;
    }();
    (void)registered;
    return g_fork_epoch.load(std::memory_order_relaxed);
}

}  // namespace

template <int Rounds>
void chacha_block(const std::uint32_t (&in)[16], std::uint32_t (&out)[16])
{
    std::uint32_t x[16];
    std::memcpy(x, in, sizeof x);
    // Each pass is one column round plus one diagonal round, so Rounds must be even; 12 gives six
    // passes.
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
    for (int i = 0; i < 16; ++i) out[i] = x[i] + in[i];
}

template void chacha_block<12>(const std::uint32_t (&)[16], std::uint32_t (&)[16]);
template void chacha_block<20>(const std::uint32_t (&)[16], std::uint32_t (&)[16]);

ChaCha12::ChaCha12(const std::array<std::uint32_t, 8>& key, std::uint64_t stream)
{
    state_[0] = 0x61707865u;  // "expand 32-byte k"
    state_[1] = 0x3320646eu;
    state_[2] = 0x79622d32u;
    state_[3] = 0x6b206574u;
    for (int i = 0; i < 8; ++i) state_[4 + i] = key[static_cast<std::size_t>(i)];
    state_[12] = 0;
    state_[13] = 0;
    state_[14] = static_cast<std::uint32_t>(stream);
    state_[15] = static_cast<std::uint32_t>(stream >> 32);
    std::memset(buf_, 0, sizeof buf_);
}

void ChaCha12::refill()
{
    // Block n is computed with counter n. Because pos_ starts at 16, the first next_u64 produces
    // block 0.
    state_[12] = static_cast<std::uint32_t>(counter_);
    state_[13] = static_cast<std::uint32_t>(counter_ >> 32);
    chacha_block<12>(state_, buf_);
    ++counter_;
    pos_ = 0;
}

std::uint64_t ChaCha12::next_u64()
{
    // A block holds 16 words, which gives eight 64-bit outputs before the next refill.
    if (pos_ + 2 > 16) refill();
    const std::uint64_t lo = buf_[pos_], hi = buf_[pos_ + 1];
    pos_ += 2;
    return lo | (hi << 32);
}

void os_entropy(std::array<std::uint32_t, 8>& key)
{
    auto* p = reinterpret_cast<unsigned char*>(key.data());
    std::size_t want = sizeof(std::uint32_t) * key.size(), got = 0;
    while (got < want) {
        // The loop retries on EINTR and adds up partial reads. Any other failure or a zero return
        // falls through to /dev/urandom.
        const ssize_t r = getrandom(p + got, want - got, 0);
        if (r > 0) got += static_cast<std::size_t>(r);
        else if (r < 0 && errno == EINTR) continue;
        else break;
    }
    if (got < want) {
        const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            while (got < want) {
                const ssize_t r = ::read(fd, p + got, want - got);
                if (r > 0) got += static_cast<std::size_t>(r);
                else if (r < 0 && errno == EINTR) continue;
                else break;
            }
            ::close(fd);
        }
    }
    if (got < want) {
        std::random_device rd;
        // XOR keeps whatever bytes the earlier sources already wrote; fresh_key zeroes the rest.
        for (auto& w : key) w ^= rd();
    }
}

namespace {
std::array<std::uint32_t, 8> fresh_key()
{
    std::array<std::uint32_t, 8> k{};
    os_entropy(k);
    return k;
}
}  // namespace

ThreadRng::ThreadRng() : core_(fresh_key()), fork_epoch_(fork_epoch()) {}

void ThreadRng::rekey()
{
    core_ = ChaCha12(fresh_key());
    fork_epoch_ = fork_epoch();
}

std::uint64_t ThreadRng::next_u64()
{
    // Re-keys after 1024 blocks, that is 8192 calls. In a child the epoch differs, so the child
    // re-keys before its first output after the fork.
    if (core_.blocks_used() >= kRekeyBlocks || fork_epoch_ != fork_epoch()) rekey();
    return core_.next_u64();
}

ThreadRng& thread_rng()
{
    // Each thread gets its own generator, built and keyed on its first call.
    thread_local ThreadRng rng;
    return rng;
}

}  // namespace qv::rng
