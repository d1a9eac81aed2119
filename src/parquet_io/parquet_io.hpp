// Parquet reading and writing through the Arrow/Parquet libraries of the pyarrow wheel. Those
// libraries start threads as soon as they are loaded, and importing the module must start none,
// so they live in a companion library (`libquelvan_parquet.so`, beside the module) that is
// loaded on the first Parquet call. This header holds no Arrow type.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qv::parquet_io {

// A column of a read file, converted by type: integers widened to int64, floats to double (NaN
// for nulls), strings as strings; `Other` carries no values.
struct Column {
    // Timestamps carry nanoseconds since the epoch in `ints` (scaled with wrap-around).
    enum class Kind { Int64, Int32, Double, Float, String, Timestamp, Other } kind = Kind::Other;
    std::vector<int64_t> ints;
    std::vector<double> reals;
    std::vector<std::string> texts;
};

enum class Stage { None, Open, Reader, BatchReader, ReadBatch, Build, Writer, Write, Close };

struct ReadResult {
    Stage failed = Stage::None;
    std::string error;  // the library's own text
    int64_t rows = 0;
    size_t batches = 0;
    std::vector<std::string> names;
    std::vector<Column> columns;  // whole file, batches concatenated
};

struct WriteOptions {
    bool lz4 = false;            // the LZ4 codec (Parquet codec 5); default: the writer's default codec
    bool plain_encoding = false; // PLAIN as the fallback encoding
    int64_t write_batch_size = 0;    // 0: the writer's default
    int64_t max_row_group_length = 0;
};

struct WriteResult {
    Stage failed = Stage::None;
    std::string error;
};

struct Api {
    // Reads every record batch of `path`, `batch_size` rows at a time (at most the file's rows).
    ReadResult (*read)(const std::string& path, int64_t batch_size);
    // One record batch to the open descriptor `fd` (not closed): a non-null Int64 "date" column,
    // then one nullable Float64 column per name; NaN is written as null when `nan_as_null`.
    WriteResult (*write_wide)(int fd, const std::vector<int64_t>& dates, const std::vector<std::string>& names,
                              const std::vector<const double*>& columns, bool nan_as_null, const WriteOptions& opt);
    // The same file layout (no null written), written row group by row group and column by column:
    // row group g holds the rows from group_ends[g - 1] (0 for the first) to group_ends[g];
    // `prepare(g)` is called before its columns (false stops the write with Stage::Build), then
    // `fill(k, out)` puts column k's values of the group in `out` just before that column is
    // encoded. Only one column of one group is held at a time, whatever the number of columns.
    WriteResult (*write_wide_by_column)(int fd, const std::vector<int64_t>& dates,
                                        const std::vector<std::string>& names,
                                        const std::vector<size_t>& group_ends,
                                        const std::function<bool(size_t)>& prepare,
                                        const std::function<void(size_t, double*)>& fill);
};

// The companion library's entry table, loaded once; nullptr with `error` set when it cannot be.
const Api* api(std::string& error);

// Rows per record batch for a file of `file_size` bytes: 8192 up to 10 MiB, 16384 up to 100 MiB,
// 32768 above, never more than the file's rows (the reader applies that bound).
int64_t batch_rows_for_size(uint64_t file_size);

}  // namespace qv::parquet_io
