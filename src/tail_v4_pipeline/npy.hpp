// NumPy .npy files: little-endian float32 arrays read (format versions 1 to 3), float32 matrices
// and int32 vectors written (version 1.0).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace qv::tail_v4 {

struct NpyF32 {
    std::vector<size_t> shape;
    std::vector<float> data;  // C order
};

// Reads a "<f4" array of exactly `ndim` dimensions; errors are the reader's own text.
Result<NpyF32> read_npy_f32(const std::string& path, size_t ndim);

// The bytes of a version 1.0 .npy file.
std::string npy_bytes_f32(const std::vector<float>& data, size_t rows, size_t cols);
std::string npy_bytes_i32(const std::vector<int32_t>& data);

}  // namespace qv::tail_v4
