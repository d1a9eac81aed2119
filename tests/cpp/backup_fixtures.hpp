// Hand-built backup files for the C++ tests: every layout the readers accept, including
// the versions and the headerless layout the system itself never writes.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <zstd.h>

#include "backup_reader.hpp"

namespace qv_test {

namespace fs = std::filesystem;

// A fresh directory removed at the end of the test.
struct TempDir {
    fs::path path;
    TempDir()
    {
        // The process id keeps concurrent test processes apart, and the static counter keeps
        // several TempDirs in one process apart; remove_all clears a leftover directory of the
        // same name.
        static int counter = 0;
        path = fs::temp_directory_path() /
               ("qv_backup_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    // The error_code overload keeps the destructor from throwing when removal fails.
    ~TempDir() { std::error_code ec; fs::remove_all(path, ec); }
    std::string file(const std::string& name) const { return (path / name).string(); }
};

using Bytes = std::vector<uint8_t>;

// Appends the raw bytes of v in host byte order; the copy through tmp avoids alignment and
// aliasing issues.
template <class T>
inline void put(Bytes& b, T v)
{
    uint8_t tmp[sizeof v];
    std::memcpy(tmp, &v, sizeof v);
    b.insert(b.end(), tmp, tmp + sizeof v);
}

// Writes exactly width bytes: s is truncated if longer and zero-padded if shorter, so "A1" at
// width 16 becomes 'A', '1' and 14 zero bytes.
inline void put_bytes(Bytes& b, const std::string& s, size_t width)
{
    for (size_t i = 0; i < width; ++i) b.push_back(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
}

// The fields take 8+4+8+4+4+4 = 32 bytes, and the rest of the 64-byte header is zeros.
inline Bytes header(uint32_t version, uint64_t record_count, uint32_t record_size, uint32_t factor_count,
                    uint32_t chunk_count)
{
    Bytes b;
    put_bytes(b, "QVBACKUP", 8);
    put(b, version);
    put(b, record_count);
    put(b, record_size);
    put(b, factor_count);
    put(b, chunk_count);
    b.resize(64, 0);
    return b;
}

// row must already hold date (8 bytes), code (16), timestamp (8) and n 4-byte factors. The date
// and timestamp are added as two 32-bit halves each, the code byte by byte and each factor as its
// raw 32-bit word; the sum wraps modulo 2^32.
inline uint32_t checksum_v3(const Bytes& row, size_t n)
{
    uint32_t s = 0;
    uint64_t d, t;
    std::memcpy(&d, row.data(), 8);
    std::memcpy(&t, row.data() + 24, 8);
    s += uint32_t(d) + uint32_t(d >> 32);
    for (int i = 0; i < 16; ++i) s += row[8 + i];
    s += uint32_t(t) + uint32_t(t >> 32);
    for (size_t j = 0; j < n; ++j) {
        uint32_t w;
        std::memcpy(&w, row.data() + 32 + 4 * j, 4);
        s += w;
    }
    return s;
}

// The row is 36 + 4n bytes, the record size v3_file puts in the header.
inline Bytes v3_row(int64_t date, const std::string& code, int64_t ts, const std::vector<float>& f)
{
    Bytes b;
    put(b, date);
    put_bytes(b, code, 16);
    put(b, ts);
    for (float x : f) put(b, x);
    put(b, checksum_v3(b, f.size()));
    return b;
}

// A version-2 row (68 + 8n bytes), or with `slots` 256 a version-1 row.
inline Bytes v2_row(int64_t date, const std::string& code, int64_t ts, const std::vector<double>& f,
                    uint64_t code_number = 0, uint32_t stored = 0, size_t slots = 0)
{
    // The layout is date, code number, timestamp, stored count, code length and a 32-byte code (64
    // bytes in all), then the factors as doubles, then a 4-byte trailer. stored overrides the
    // count field, and slots pads the factors with zeros.
    Bytes b;
    put(b, date);
    put(b, code_number);
    put(b, ts);
    put(b, stored ? stored : uint32_t(f.size()));
    put(b, uint32_t(code.size()));
    put_bytes(b, code, 32);
    size_t n = slots ? slots : f.size();
    for (size_t j = 0; j < n; ++j) put(b, j < f.size() ? f[j] : 0.0);
    put(b, uint32_t(0xABCD));
    return b;
}

inline Bytes zstd(const Bytes& raw, int level = 3)
{
    // ZSTD_compressBound sizes the buffer so one compress call fits; it is then trimmed to the
    // bytes actually produced.
    Bytes out(ZSTD_compressBound(raw.size()));
    size_t r = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), level);
    out.resize(r);
    return out;
}

// A chunk is the compressed length (4 bytes), the row count (4 bytes), then the zstd frame.
inline Bytes chunk(const Bytes& rows, uint32_t row_count)
{
    Bytes c = zstd(rows);
    Bytes b;
    put(b, uint32_t(c.size()));
    put(b, row_count);
    b.insert(b.end(), c.begin(), c.end());
    return b;
}

struct LegacyItem {
    int64_t date;
    std::string code;
    int64_t ts;
    std::vector<float> f;
};

// Each item is written without padding: date, code length and code bytes, timestamp, factor count
// and float factors. The list is prefixed by the item count.
inline Bytes legacy_list(const std::vector<LegacyItem>& items)
{
    Bytes b;
    put(b, uint64_t(items.size()));
    for (const auto& it : items) {
        put(b, it.date);
        put(b, uint64_t(it.code.size()));
        b.insert(b.end(), it.code.begin(), it.code.end());
        put(b, it.ts);
        put(b, uint64_t(it.f.size()));
        for (float x : it.f) put(b, x);
    }
    return b;
}

inline Bytes legacy_block(const std::vector<LegacyItem>& items)
{
    // legacy_block prefixes that list with its total byte length as 8 bytes.
    Bytes payload = legacy_list(items);
    Bytes b;
    put(b, uint64_t(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

inline void write_file(const std::string& path, const Bytes& b)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline Bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline qv::backup_reader::TaskResult task(int64_t date, std::string code, int64_t ts, std::vector<float> f)
{
    // The fields are in the order date, code, timestamp, factors.
    return {date, std::move(code), ts, std::move(f)};
}

}  // namespace qv_test
