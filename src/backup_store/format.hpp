// Byte layouts of backup files: header, version-2/3 rows, code fields and checksums.
// Everything is little-endian and unpadded; loads go through memcpy because some
// 64-bit fields are not aligned (the record count sits at offset 12).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "backup_reader.hpp"
#include "common/result.hpp"

namespace qv::backup_store {

static_assert(std::endian::native == std::endian::little, "backup files are read in native little-endian order");

inline constexpr char kMagic[8] = {'Q', 'V', 'B', 'A', 'C', 'K', 'U', 'P'};
inline constexpr size_t kHeaderSize = 64;
inline constexpr uint64_t kV1RecordSize = 2116;
inline constexpr uint32_t kV1FactorSlots = 256;
inline constexpr size_t kV3CodeBytes = 16;
inline constexpr size_t kMaxStoredCodeBytes = 15;
inline constexpr size_t kV2CodeBytes = 32;
inline constexpr size_t kChunkHeaderSize = 8;
inline constexpr int kZstdLevel = 9;

template <class T>
inline T load(const uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
inline void store(uint8_t* p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

inline bool has_magic(const uint8_t* data, size_t len)
{
    return len >= kHeaderSize && std::memcmp(data, kMagic, sizeof kMagic) == 0;
}

struct Header {
    uint32_t version = 0;
    uint64_t record_count = 0;
    uint32_t record_size = 0;
    uint32_t factor_count = 0;
    uint32_t chunk_count = 0;

    static Header parse(const uint8_t* p)
    {
        Header h;
        h.version = load<uint32_t>(p + 8);
        h.record_count = load<uint64_t>(p + 12);
        h.record_size = load<uint32_t>(p + 20);
        h.factor_count = load<uint32_t>(p + 24);
        h.chunk_count = load<uint32_t>(p + 28);
        return h;
    }
    void write(uint8_t* p) const;  // the whole 64 bytes, magic and zero reserve included
};

inline constexpr uint64_t v3_record_size(uint64_t n) { return 36 + 4 * n; }
inline constexpr uint64_t v2_record_size(uint64_t n) { return 68 + 8 * n; }

// a * b, or false when the product leaves 64 bits.
inline bool mul_fits(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// ---- version 3/4 rows -------------------------------------------------------

// Additive checksum over date halves, the 16 code bytes, timestamp halves and
// the bit patterns of the n stored floats (wraps modulo 2^32).
uint32_t v3_checksum(const uint8_t* row, uint64_t n);

// Index of the first of `count` rows (stride bytes apart, n factors each) whose stored
// checksum differs from the recomputed one, or `count` when all agree.
uint64_t first_bad_v3_row(const uint8_t* rows, uint64_t count, uint64_t stride, uint64_t n);
inline uint32_t v3_stored_checksum(const uint8_t* row, uint64_t n) { return load<uint32_t>(row + 32 + 4 * n); }

// Encodes one row into `dst` (record_size bytes, zero-filled by the caller).
// The code must already be known to fit 15 bytes.
void encode_v3_row(uint8_t* dst, const backup_reader::TaskResult& r, uint64_t n);

inline int64_t row_date(const uint8_t* row) { return load<int64_t>(row); }
inline int64_t v3_timestamp(const uint8_t* row) { return load<int64_t>(row + 24); }
inline float v3_factor(const uint8_t* row, uint64_t c) { return load<float>(row + 32 + 4 * c); }

// Raw code bytes of a version-3 row: up to the first zero byte, at most 16.
inline std::string_view v3_code_bytes(const uint8_t* row)
{
    const char* s = reinterpret_cast<const char*>(row + 8);
    const void* z = std::memchr(s, 0, kV3CodeBytes);
    return {s, z ? static_cast<size_t>(static_cast<const char*>(z) - s) : kV3CodeBytes};
}

std::string read_v3_code(const uint8_t* row);
std::vector<float> read_v3_all_factors(const uint8_t* row, uint64_t n);
std::vector<float> read_v3_factors_range(const uint8_t* row, uint64_t start, uint64_t end);

// ---- version 1/2 rows -------------------------------------------------------

inline uint64_t v2_code_number(const uint8_t* row) { return load<uint64_t>(row + 8); }
inline int64_t v2_timestamp(const uint8_t* row) { return load<int64_t>(row + 16); }
inline uint32_t v2_stored_factor_count(const uint8_t* row) { return load<uint32_t>(row + 24); }
inline uint32_t v2_code_length(const uint8_t* row) { return load<uint32_t>(row + 28); }
inline double v2_factor(const uint8_t* row, uint64_t c) { return load<double>(row + 64 + 8 * c); }

inline std::string_view v2_code_bytes(const uint8_t* row)
{
    uint32_t len = v2_code_length(row);
    return {reinterpret_cast<const char*>(row + 32), len < kV2CodeBytes ? len : kV2CodeBytes};
}

// One decoded version-2 row; the factors are narrowed to 32-bit floats.
struct DynamicRecord {
    int64_t date = 0;
    uint64_t code_number = 0;
    int64_t timestamp = 0;
    uint32_t stored_factor_count = 0;
    uint32_t code_length = 0;
    uint8_t code[kV2CodeBytes] = {};
    std::vector<float> factors;
    uint32_t checksum = 0;

    static qv::Result<DynamicRecord> from_bytes(const uint8_t* data, size_t len, uint64_t n);
    std::string code_text() const;
};

// ---- text helpers -------------------------------------------------------------

// UTF-8 decode that replaces each maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool utf8_valid(std::string_view bytes);

// Decoded text equals `bytes` exactly when they are valid UTF-8, so a filter can
// test the raw bytes first and decode only the rare invalid ones.
template <class Set>
inline bool code_in(const Set& set, std::string_view bytes)
{
    if (utf8_valid(bytes)) return set.find(bytes) != set.end();
    return set.find(std::string_view(utf8_lossy(bytes))) != set.end();
}

// The code as a number: decimal float syntax (sign, digits, fraction, exponent,
// inf/infinity/nan in any case), no spaces. NaN when it does not parse.
double code_value(std::string_view code);
bool parse_decimal(std::string_view s, double& out);

}  // namespace qv::backup_store
