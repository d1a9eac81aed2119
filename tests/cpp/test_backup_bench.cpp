// Throughput of the native writer and readers. Disabled under ctest; bench/backup_store.py
// runs it with --gtest_also_run_disabled_tests and compares with pyarrow's Parquet.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backup_reader.hpp"
#include "backup_writer.hpp"

namespace {

size_t env_size(const char* name, size_t dflt)
{
    const char* v = std::getenv(name);
    // An unset variable gives the default. strtoull turns text with no leading digits into 0.
    return v ? std::strtoull(v, nullptr, 10) : dflt;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// The DISABLED_ prefix makes gtest skip this test unless disabled tests are requested.
TEST(BackupBench, DISABLED_WriteAndRead)
{
    const char* file = std::getenv("QV_BENCH_FILE");
    ASSERT_NE(file, nullptr) << "set QV_BENCH_FILE";
    const size_t rows = env_size("QV_BENCH_ROWS", 1000000), factors = env_size("QV_BENCH_FACTORS", 100),
                 batch = env_size("QV_BENCH_BATCH", 10000), codes = 5000;
    // Each batch below is appended to the file, so any earlier file is removed first so that the
    // row count checked later is exact.
    std::remove(file);

    // Row i: date 20200101 + i / codes, code i % codes, factor j = a function of (i, j) that
    // bench/backup_store.py reproduces exactly in float32.
    auto t0 = std::chrono::steady_clock::now();
    std::vector<qv::backup_reader::TaskResult> part;
    double build_secs = 0;
    // The loop writes batches of batch rows; the last batch may be shorter.
    for (size_t s = 0; s < rows; s += batch) {
        auto tb = std::chrono::steady_clock::now();
        part.clear();
        for (size_t i = s; i < std::min(rows, s + batch); ++i) {
            char code[8];
            // The code is a six-digit zero-padded number; i % codes stays below 5000, so it fits
            // in the 8-byte buffer.
            std::snprintf(code, sizeof code, "%06zu", i % codes);
            std::vector<float> f(factors);
            // The integer lies in [-1000000, 1000002], and dividing it by 1024 is exact in
            // float32. For example, i = 0 and j = 0 give -1000000 / 1024 = -976.5625.
            for (size_t j = 0; j < factors; ++j) f[j] = static_cast<float>(static_cast<int64_t>((i * 7919 + j * 104729) % 2000003) - 1000000) / 1024.0f;
            part.push_back({static_cast<int64_t>(20200101 + i / codes), code, static_cast<int64_t>(1600000000000 + i), std::move(f)});
        }
        build_secs += seconds_since(tb);
        ASSERT_TRUE(qv::backup_writer::save_results_to_backup(part, file, factors).ok());
    }
    // t0 spans the whole loop, so subtracting the time spent building rows leaves only the time
    // spent in save_results_to_backup.
    double write_secs = seconds_since(t0) - build_secs;

    t0 = std::chrono::steady_clock::now();
    auto full = qv::backup_reader::read_backup_results_with_filter(file);
    double read_secs = seconds_since(t0);
    ASSERT_TRUE(full.ok());
    ASSERT_EQ(full->matrix.rows, rows);

    qv::backup_reader::DateSet dates;
    // Every tenth date and every fifth code are kept. The defaults give 200 dates, so 20 are kept,
    // and 1000 of the 5000 codes.
    for (int64_t d = 20200101; d < 20200101 + static_cast<int64_t>(rows / codes); d += 10) dates.insert(d);
    qv::backup_reader::CodeSet code_set;
    for (size_t c = 0; c < codes; c += 5) {
        char code[8];
        std::snprintf(code, sizeof code, "%06zu", c);
        code_set.insert(code);
    }
    t0 = std::chrono::steady_clock::now();
    auto filtered = qv::backup_reader::read_backup_results_with_filter(file, &dates, &code_set);
    double filtered_secs = seconds_since(t0);
    ASSERT_TRUE(filtered.ok());

    t0 = std::chrono::steady_clock::now();
    // A third read goes through read_existing_backup_with_filter without filters.
    auto pairs = qv::backup_reader::read_existing_backup_with_filter(file);
    double pairs_secs = seconds_since(t0);
    ASSERT_TRUE(pairs.ok());

    std::printf("BENCH rows %zu\nBENCH factors %zu\nBENCH write_seconds %.6f\nBENCH full_read_seconds %.6f\n"
                "BENCH filtered_read_seconds %.6f\nBENCH filtered_rows %zu\nBENCH existing_pairs_seconds %.6f\n",
                rows, factors, write_secs, read_secs, filtered_secs, filtered->matrix.rows, pairs_secs);
}
