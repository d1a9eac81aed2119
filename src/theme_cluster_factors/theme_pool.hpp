// The private pool every theme function that takes n_threads builds for its call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/pool.hpp"

namespace qv::theme {

inline constexpr uint64_t kMaxThemeThreads = 10;

// min(max(n_threads, 1), 10): 0 gives one thread; the shared pool is never used.
inline size_t theme_pool_size(uint64_t n_threads) {
    return static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(n_threads, 1), kMaxThemeThreads));
}

inline Result<pool::Arena> theme_pool(uint64_t n_threads) { return pool::private_arena(theme_pool_size(n_threads)); }

}  // namespace qv::theme
