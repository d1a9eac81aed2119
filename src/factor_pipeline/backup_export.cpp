/*
 * Exports chosen columns of a backup file as one Parquet file per factor. It builds the backup's
 * column-block cache, reads its code dictionary into a map keyed by 16-bit code, and queues only
 * the names whose output file is missing. Those columns are exported in parallel on a private pool
 * arena. Each task's error text lands in its own slot; the slots are summed and shown on standard
 * error afterwards.
 */
#include "factor_pipeline/backup_export.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

#include "backup_column_cache.hpp"
#include "backup_store/file_io.hpp"
#include "common/pool.hpp"

namespace qv::factor_pipeline {

namespace cc = qv::backup_column_cache;
namespace bs = qv::backup_store;

Status export_backup_to_parquet(const std::string& backup_file, const std::vector<std::string>& export_names,
                                const std::string& output_dir, uint64_t export_n_jobs)
{
    if (output_dir.empty()) return value_error("output_dir 为空");
    std::error_code ec;
    std::filesystem::create_directories(output_dir, ec);
    if (ec) return io_error("创建输出目录失败: " + ec.message());
    auto built = cc::build_cache_internal(backup_file, cc::kDefaultBlockCols, false, std::nullopt);
    if (!built.ok()) {
        // The error's kind indexes this table, so the returned message names the kind of the cache
        // failure before its text.
        static const char* kinds[] = {"ValueError", "TypeError", "RuntimeError", "OSError", "FileNotFoundError",
                                      "OSError", "OverflowError", "MemoryError", "InternalFault"};
        const auto& e = built.error();
        return io_error(std::string("构建缓存失败: ") + kinds[static_cast<int>(e.kind)] + ": " + e.message +
                        " (in build_cache_internal)");
    }
    const auto& dir = built->cache_dir;
    const auto& m = built->manifest;
    auto book = cc::read_codebook(dir, m);
    if (!book.ok()) return io_error(book.error().message);
    std::map<uint16_t, std::string> codes;
    // A code's key is its position in the codebook; a uint16_t holds only positions 0 to 65535, so
    // entries past that are not put in the map.
    for (size_t i = 0; i < book->size() && i <= 0xFFFF; ++i) codes[static_cast<uint16_t>(i)] = std::move((*book)[i]);

    std::vector<std::pair<uint64_t, std::string>> tasks;
    // The column handed on is i, the name's position in export_names. Any entry that stat finds at
    // the target path counts as already exported, so a second call only writes what is still
    // missing.
    for (size_t i = 0; i < export_names.size(); ++i) {
        struct stat st;
        if (::stat((output_dir + "/" + export_names[i] + ".parquet").c_str(), &st) != 0)
            tasks.emplace_back(i, export_names[i]);
    }
    if (tasks.empty()) {
        std::printf("📋 全部 %zu 个因子已存在，跳过导出\n", export_names.size());
        std::fflush(stdout);
        return ok();
    }
    std::printf("📋 导出 %zu/%zu 个因子到 %s\n", tasks.size(), export_names.size(), output_dir.c_str());
    std::fflush(stdout);
    // An export_n_jobs of zero sizes the arena to the shared pool instead.
    QV_ASSIGN_OR_RETURN(auto arena, export_n_jobs ? pool::private_arena(static_cast<size_t>(export_n_jobs))
                                                  : pool::private_arena(pool::shared_size()));
    // Each task writes only failures[t], so the parallel loop needs no lock.
    std::vector<std::string> failures(tasks.size());
    arena.parallel_for(0, tasks.size(), [&](size_t t) {
        const auto& [col, name] = tasks[t];
        auto s = cc::export_single_column(dir, m, codes, col, name, output_dir);
        if (!s.ok()) failures[t] = name + ": " + s.error().message;
    });
    size_t n_failed = 0;
    for (const auto& f : failures) n_failed += !f.empty();
    if (n_failed) {
        std::fprintf(stderr, "⚠️ %zu 个因子导出失败:\n", n_failed);
        size_t shown = 0;
        for (const auto& f : failures)
            if (!f.empty() && shown++ < 10) std::fprintf(stderr, "  %s\n", f.c_str());
        std::fflush(stderr);
    }
    std::printf("✅ 导出完成: %s\n", output_dir.c_str());
    std::fflush(stdout);
    return ok();
}

}  // namespace qv::factor_pipeline
