// Buffers whose size comes from the caller or from a file: a failed allocation is a MemoryError that says
// what the buffer was for and how large it was, never an empty MemoryError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/saturating.hpp"
#include "pandas_ext/memory_budget.hpp"

namespace qv {

// "内存分配失败: <what>, <count> × <elem_bytes> 字节 (<total> 字节)"
inline Error allocation_error(std::string_view what, uint64_t count, uint64_t elem_bytes) {
    const unsigned __int128 total = static_cast<unsigned __int128>(count) * elem_bytes;
    std::string msg = "内存分配失败: " + std::string(what) + ", " + std::to_string(count) + " × " +
                      std::to_string(elem_bytes) + " 字节 (";
    msg += total > UINT64_MAX ? std::string("超过 2^64") : std::to_string(static_cast<uint64_t>(total));
    msg += " 字节)";
    return memory_error(std::move(msg));
}

// A vector of `count` copies of `fill`, or the allocation error above.
template <class T>
Result<std::vector<T>> try_vector(std::string_view what, uint64_t count, const T& fill = T{}) {
    if (count > std::vector<T>().max_size()) return allocation_error(what, count, sizeof(T));
    try {
        return std::vector<T>(static_cast<size_t>(count), fill);
    } catch (const std::bad_alloc&) {
        return allocation_error(what, count, sizeof(T));
    }
}

// Refuses, before anything is allocated, a buffer of `count` elements that cannot exist: more bytes than the
// address space holds or than the memory still available to the process.
inline Status check_allocation(std::string_view what, uint64_t count, uint64_t elem_bytes) {
    const uint64_t bytes = saturating_mul(count, elem_bytes);
    if (bytes < (uint64_t{64} << 20)) return ok();  // small buffers skip reading the memory figures
    if (bytes >= (uint64_t{1} << 62) || bytes > available_memory()) return allocation_error(what, count, elem_bytes);
    return ok();
}

}  // namespace qv
