// Column-block cache of a backup file: rows re-sorted by (date id, code id), 16-bit
// dictionaries of dates and codes, and the factor columns cut into zstd blocks of
// `block_cols` columns, one file each, so one column costs the row index and one block.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backup_reader.hpp"
#include "common/result.hpp"

namespace qv::backup_column_cache {

inline constexpr const char* kCacheSuffix = ".colblk_cache_v2";
inline constexpr const char* kLegacyCacheSuffix = ".colblk_cache_v1";
inline constexpr uint64_t kDefaultBlockCols = 32;
inline constexpr size_t kManifestSize = 60;
inline constexpr uint32_t kMaxDictEntries = 65535;

// Content hashes of the small cache files, kept after the manifest's 60 bytes (which every
// reader ignores), so that damage to the row index or a dictionary is found when read.
struct FileSums {
    uint64_t meta = 0, dates = 0, codes = 0;
};

// 64-bit hash of a byte range (xxhash-style lanes; any change of one 8-byte word changes it).
uint64_t content_hash(const uint8_t* data, size_t len);

struct CacheManifest {
    char magic[8] = {'Q', 'V', 'C', 'L', 'B', 'K', 'V', '2'};
    uint32_t version = 2;
    uint64_t source_size = 0;
    uint64_t source_mtime_secs = 0;
    uint32_t source_mtime_nanos = 0;
    uint64_t record_count = 0;
    uint32_t factor_count = 0;
    uint32_t record_size = 0;
    uint32_t block_cols = 0;
    uint32_t code_count = 0;
    uint32_t date_count = 0;
    std::optional<FileSums> sums;  // current layout, written by builds that know the trailer

    bool is_current() const;  // magic "QVCLBKV2"
    bool is_legacy() const;   // magic "QVCLBKV1"
    uint64_t block_count() const { return block_cols ? (factor_count + uint64_t(block_cols) - 1) / block_cols : 0; }
    uint64_t block_width(uint64_t g) const;
};

struct Fingerprint {
    uint64_t size = 0;
    uint64_t mtime_secs = 0;
    uint32_t mtime_nanos = 0;
};

std::string block_path(const std::string& dir, uint64_t g);
qv::Result<CacheManifest> load_manifest(const std::string& dir);
// A cache file whose hash is recorded must still have it: else a ValueError naming the file.
qv::Status check_sum(const CacheManifest& m, const char* file, const uint8_t* data, size_t len);
qv::Status save_manifest(const std::string& dir, const CacheManifest& m);
bool validate_v2_cache_files(const std::string& dir, const CacheManifest& m);
bool validate_v1_cache_files(const std::string& dir, const CacheManifest& m);
qv::Result<Fingerprint> source_fingerprint(const std::string& backup_file);
// The manifest when `dir` is a valid cache of `backup_file`; nullopt when not; an error
// only when the backup file's fingerprint cannot be taken.
qv::Result<std::optional<CacheManifest>> try_get_valid_manifest(const std::string& dir, const std::string& backup_file);

struct BuildResult {
    std::string cache_dir;
    CacheManifest manifest;
    bool rebuilt = false;
};

// Blocks per group for a memory budget (GiB; nullopt: a third of the machine's memory).
uint64_t compute_group_size(uint64_t record_count, uint64_t block_cols, uint64_t blocks,
                            std::optional<double> memory_budget_gb);

// Builds (or finds valid) the cache of `backup_file` (versions 2 to 4).
qv::Result<BuildResult> build_cache_internal(const std::string& backup_file, uint64_t block_cols, bool force_rebuild,
                                             std::optional<double> memory_budget_gb);

// A valid cache for the backup file (current, then legacy directory), built when allowed.
qv::Result<std::pair<std::string, CacheManifest>> ensure_cache(const std::string& backup_file, bool build_allowed);

// A given cache directory, checked against its own manifest only.
qv::Result<CacheManifest> open_cache_dir(const std::string& cache_dir);

// Result buffers that the filling loop touches first (no zero-fill beforehand).
template <class T>
using Buffer = std::vector<T, backup_reader::DefaultInitAllocator<T>>;

// Column p of every row of a current-layout block `w` columns wide (N rows).
qv::Result<std::vector<double>> read_factor_from_v2_block(const std::string& block_bytes, uint64_t n_rows, uint64_t w,
                                                          uint64_t p);
qv::Result<Buffer<double>> read_factor_from_v2_block(const uint8_t* block, size_t len, uint64_t n_rows, uint64_t w,
                                                     uint64_t p);

// Text of one 16-byte code dictionary entry: bytes before the first zero (all 16 when
// none), decoded as UTF-8 with U+FFFD for invalid sequences.
std::string read_code_from_dict16(const uint8_t* entry);

// One factor column in cache row order. Current layout: date ids (uint32) and code ids
// (uint16); legacy layout: dates (int64) and code ids (uint32).
struct CompactColumn {
    bool legacy = false;
    Buffer<uint32_t> date_ids;
    Buffer<uint16_t> code_ids;
    Buffer<int64_t> dates;
    Buffer<uint32_t> legacy_code_ids;
    Buffer<double> factor;
};

qv::Result<CompactColumn> read_compact_column(const std::string& cache_dir, const CacheManifest& m, uint64_t column,
                                              bool map_legacy_meta);
qv::Result<std::vector<std::string>> read_codebook(const std::string& cache_dir, const CacheManifest& m);

// Writes column `column` of the cache as "<output_dir>/<factor_name>.parquet": a "date"
// column and one float64 column per code (with exchange suffix), NaN where a pair is
// missing. Errors carry the texts the factor pipeline prefixes with the factor name.
qv::Status export_single_column(const std::string& cache_dir, const CacheManifest& m,
                                const std::map<uint16_t, std::string>& codes, uint64_t column,
                                const std::string& factor_name, const std::string& output_dir);

namespace testing {
// Called by a build once the backup file's fingerprint is taken and the file mapped,
// before any record is read (tests use it to change the file mid-build).
void set_build_hook(void (*hook)(const std::string& backup_file));
}  // namespace testing

// ".SZ" for 0/3, ".BJ" for 4/8, ".SH" for 6/9, else the text unchanged.
std::string with_exchange_suffix(const std::string& code);

}  // namespace qv::backup_column_cache
