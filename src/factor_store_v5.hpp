// The columnar factor store: a directory holding `factors.colblk` (64-byte header, one chunk
// per appended batch, then an optional projection area with one zstd segment per factor) and
// `factors.idx` (factor names and the date and code dictionaries the chunks' ids point into).
// All integers little-endian, all values binary32.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "backup_reader.hpp"
#include "backup_store/file_io.hpp"
#include "common/large_buffer.hpp"
#include "common/result.hpp"

namespace qv::factor_store_v5 {

inline constexpr char kColblkMagic[8] = {'Q', 'V', 'F', 'B', 'I', 'N', 'V', '5'};
inline constexpr char kIdxMagic[8] = {'Q', 'V', 'F', 'B', 'I', 'D', 'X', '5'};
inline constexpr uint32_t kVersion = 5;
inline constexpr uint64_t kHeaderSize = 64;
inline constexpr uint64_t kChunkHeaderSize = 8;
inline constexpr uint64_t kProjectionHeadSize = 12;
inline constexpr uint64_t kSegmentRecordSize = 12;
inline constexpr size_t kMaxStoredCodeBytes = 15;
inline constexpr uint32_t kMissingBits = 0x7fc00000u;

inline constexpr const char* kColblkName = "factors.colblk";
inline constexpr const char* kIdxName = "factors.idx";
inline constexpr const char* kProjTmpName = "factors.proj_tmp";
inline constexpr const char* kNewName = "factors.colblk.new";

struct ColblkHeader {
    uint64_t total_records = 0;
    uint32_t factor_count = 0;
    uint32_t chunk_count = 0;
    uint32_t date_count = 0;
    uint32_t stock_count = 0;
    uint64_t projection_offset = 0;
};

// Header bytes with magic and version; the two 64-bit fields sit unaligned, as the layout fixes.
std::string encode_colblk_header(const ColblkHeader& h);
// Checks magic and version of the first 64 bytes (texts as the store reports them).
Result<ColblkHeader> decode_colblk_header(const uint8_t* p);

// Raw payload bytes of a chunk of k rows and F factors (ids, then factor-major values).
inline uint64_t raw_payload_size(uint64_t k, uint64_t F) { return k * (8 + 4 * F); }

class FactorDict {
public:
    std::vector<std::string> names;
    std::vector<int64_t> dates;
    std::vector<std::string> codes;

    uint32_t date_id(int64_t date);               // adds the date when new
    uint32_t code_id(const std::string& code);    // adds the code when new
    const std::unordered_map<int64_t, uint32_t>& date_index() const { return date_index_; }
    const std::unordered_map<std::string, uint32_t>& code_index() const { return code_index_; }

    Status write_idx(const std::string& path, uint64_t projected) const;
    // The dictionary and the file's projected value.
    static Result<std::pair<FactorDict, uint64_t>> read_idx(const std::string& path);

private:
    void rebuild_index();
    std::unordered_map<int64_t, uint32_t> date_index_;
    std::unordered_map<std::string, uint32_t> code_index_;
};

struct ChunkEntry {
    uint64_t payload_pos = 0;
    uint32_t compressed_size = 0;
    uint32_t rows = 0;
};

// The only writer of a store; one thread at a time (the pipeline's sink holds it behind a mutex).
class FactorStoreWriter {
public:
    static Result<FactorStoreWriter> open(const std::string& store_dir, const std::vector<std::string>& names);
    Status append_batch(const std::vector<backup_reader::TaskResult>& rows);
    Status finish_and_project();
    // Every compressed chunk of the table decodes ("解压 chunk 失败: ..." otherwise), as the
    // completed check of a resumed run requires.
    Status check_compressed_chunks() const;

    const FactorDict& dict() const { return dict_; }
    const std::vector<ChunkEntry>& chunks() const { return chunks_; }
    uint64_t total_records() const { return total_records_; }
    uint64_t projection_offset() const { return projection_offset_; }
    uint64_t factor_count() const { return factor_count_; }
    const std::string& store_dir() const { return dir_; }

    // Tests inject a failure after this many bytes of the next chunk write.
    void fail_chunk_write_after_for_test(std::optional<uint64_t> bytes) { fail_after_ = bytes; }

private:
    FactorStoreWriter() = default;
    Status resume(const std::vector<std::string>& names);
    Status write_header();
    Status append_chunk(const std::vector<uint32_t>& date_ids, const std::vector<uint32_t>& code_ids,
                        const std::vector<const backup_reader::TaskResult*>& rows, size_t begin, size_t end);

    std::string dir_, colblk_path_, idx_path_;
    FactorDict dict_;
    std::vector<ChunkEntry> chunks_;
    uint64_t factor_count_ = 0;
    uint64_t total_records_ = 0;
    uint64_t projection_offset_ = 0;
    backup_store::Fd file_;
    std::optional<uint64_t> fail_after_;
};

// Read side: fixed at open, never changes; every caller opens its own.
class FactorStoreReader {
public:
    static Result<FactorStoreReader> open(const std::string& store_dir);

    // Sorted distinct dates (low 32 bits) and sorted distinct codes, as stored.
    std::pair<std::vector<int32_t>, std::vector<std::string>> template_axes() const;
    // dates x codes (row-major, or column-major: one code's dates contiguous), NaN where nothing is
    // stored; the later row in store order wins.
    enum class Layout { RowMajor, ColumnMajor };
    Result<std::vector<float>> read_factor_to_matrix(uint64_t col_idx, const std::vector<int32_t>& dates,
                                                     const std::vector<std::string>& codes,
                                                     Layout layout = Layout::RowMajor) const;

    // Every finite cell of the factor over the template axes, dates outer and codes inner: the
    // positions in the template's dates and codes, and the value.
    struct Entries {
        LargeVector<uint32_t> date_pos, code_pos;
        LargeVector<float> values;
    };
    Result<Entries> read_factor_entries(uint64_t col_idx) const;

    const ColblkHeader& header() const { return header_; }
    const FactorDict& dict() const { return dict_; }
    bool has_projection_index() const { return projection_index_.has_value(); }

private:
    FactorStoreReader() = default;
    // Requested row and column of every dictionary id (kNone when not requested).
    struct IdPositions {
        static constexpr uint32_t kNone = UINT32_MAX;
        std::vector<uint32_t> row_by_id, col_by_id;
    };
    IdPositions id_positions(const std::vector<int32_t>& dates, const std::vector<std::string>& codes) const;
    // The entries straight from the chunks, in parallel; nullopt when a chunk is damaged or, on
    // a projected store, the chunks do not hold the segment's rows.
    std::optional<Entries> read_entries_from_chunks(uint64_t col_idx, size_t R, size_t C,
                                                    const IdPositions& at) const;
    std::string dir_;
    backup_store::Mapping map_;
    ColblkHeader header_;
    FactorDict dict_;
    std::optional<std::vector<std::pair<uint64_t, uint64_t>>> projection_index_;
};

// Exchange suffix of a stored code: 6/9 -> ".SH", 4/8 -> ".BJ", anything else -> ".SZ"; "" stays "".
std::string add_exchange_suffix(const std::string& code);

// Rewrites every compressed chunk as a raw one; `log` receives the progress lines.
Result<uint64_t> decompress_inplace(const std::string& store_dir, void (*log)(const std::string&));

// One Parquet file per named factor that the store holds; returns the number of files written.
// A task holds at most `group_cells` cells of its factor at once (0: 8 Mi), writing a longer
// store as several row groups of whole dates.
Result<uint64_t> export_factors_parquet(const std::string& store_dir, const std::string& output_dir,
                                        const std::vector<std::string>& factor_names, uint64_t n_jobs,
                                        size_t group_cells = 0);

// A factor name must stay a plain file name inside the output directory.
Status check_export_file_name(const std::string& name);

}  // namespace qv::factor_store_v5
