// Size guards for results and working copies whose element count is a product of caller-given lengths
// (zero-stride NumPy views can claim lengths that no memory backs).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <limits>
#include <string>

#include "common/result.hpp"

namespace qv::statistics {

// MemoryError when the product of `dims` doubles cannot even be addressed.
inline Status check_doubles(std::initializer_list<size_t> dims) {
    size_t total = sizeof(double);
    for (size_t d : dims) {
        if (d != 0 && total > std::numeric_limits<size_t>::max() / d) {
            std::string shape;
            for (size_t e : dims) shape += (shape.empty() ? "" : " × ") + std::to_string(e);
            return memory_error("结果过大，无法分配内存: " + shape + " 个 float64");
        }
        total *= d;
    }
    return ok();
}

}  // namespace qv::statistics
