/*
 * Writes the aggregated screening results and draws a three-line status area at the bottom of the
 * terminal. merge_task folds each task's result into AggregatedCandidates.
 * write_aggregated_outputs then writes four summary JSON files under metrics and four IC sets
 * under ic_ts, each set being a matrix .npy, a names JSON and a dates .npy. Each file goes through
 * a temporary sibling. The status functions use ANSI escapes: init reserves the bottom three rows
 * with a scroll region, update redraws them, and reset restores the full region and clears them.
 */
#include "tail_v4_pipeline/outputs.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "backup_store/file_io.hpp"
#include "tail_v4_pipeline/npy.hpp"

namespace qv::tail_v4 {

namespace bs = qv::backup_store;
namespace fs = std::filesystem;

namespace {

// Shortest text that reads back to the same double; whole numbers keep ".0"; NaN and
// infinities are null.
std::string json_double(double v)
{
    // JSON has no NaN or infinity literals.
    if (!std::isfinite(v)) return "null";
    return nlohmann::json(v).dump();
}

// Invalid UTF-8 is replaced instead of making dump throw; ensure_ascii false keeps other
// characters unescaped.
std::string json_string(const std::string& s) { return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Whole-file writes go to a temporary sibling and are renamed into place, so a failed run never
// leaves a half-written output behind.
Status write_file(const std::string& path, const std::string& bytes, const std::string& open_error,
                  const std::string& write_error)
{
    QV_TRY_STATUS(qv::replace_target::check(path));
    bs::TempSibling tmp;
    // A nonzero return is an errno value, which is rendered as text.
    if (int e = bs::TempSibling::create(path, tmp)) return runtime_error(open_error + bs::sys_text(e));
    if (int e = bs::write_all(tmp.fd(), bytes.data(), bytes.size())) return runtime_error(write_error + bs::sys_text(e));
    if (int e = tmp.commit()) return runtime_error(write_error + bs::sys_text(e));
    return ok();
}

uint16_t terminal_rows()
{
    struct winsize ws {};
    // Falls back to 24 rows when stdout is not a terminal or reports no size.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0) return 24;
    return ws.ws_row;
}

void out(const std::string& s)
{
    std::fwrite(s.data(), 1, s.size(), stdout);
    // Flushing makes each escape sequence take effect at once.
    std::fflush(stdout);
}

}  // namespace

void merge_task(AggregatedCandidates& a, TailTaskResult&& r)
{
    // Entries are moved out, leaving the task's vectors moved-from.
    auto append = [](auto& dst, auto& src) { std::move(src.begin(), src.end(), std::back_inserter(dst)); };
    append(a.rolled_gap1, r.raw_summary_gap1);
    append(a.rolled_gap5, r.raw_summary_gap5);
    append(a.neu_gap1, r.neu_summary_gap1);
    append(a.neu_gap5, r.neu_summary_gap5);
    auto store = [](auto& map, auto& src) {
        // Keyed by factor name, so a later task with the same name replaces the earlier record,
        // whereas summary rows accumulate.
        for (auto& ic : src) map[ic.factor_name] = std::move(ic);
    };
    store(a.ic_rolled_gap1, r.raw_ic_gap1);
    store(a.ic_rolled_gap5, r.raw_ic_gap5);
    store(a.ic_neu_gap1, r.neu_ic_gap1);
    store(a.ic_neu_gap5, r.neu_ic_gap5);
}

std::string summary_json(const std::vector<SummaryRowRecord>& rows)
{
    std::string s = "[";
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        if (i) s += ",";
        // Fields appear in a fixed order; gap and date_size are written as integers.
        s += "{\"factor_name\":" + json_string(r.factor_name) + ",\"stage\":" + json_string(r.stage) +
             ",\"gap\":" + std::to_string(r.gap) + ",\"source_factor\":" + json_string(r.source_factor) +
             ",\"IC_mean\":" + json_double(r.IC_mean) + ",\"IR\":" + json_double(r.IR) +
             ",\"annualized_return\":" + json_double(r.annualized_return) +
             ",\"sharpe_ratio\":" + json_double(r.sharpe_ratio) + ",\"max_drawdown\":" + json_double(r.max_drawdown) +
             ",\"date_size\":" + std::to_string(r.date_size) + ",\"ratio_mean\":" + json_double(r.ratio_mean) +
             ",\"hedge_annualized_return\":" + json_double(r.hedge_annualized_return) +
             ",\"hedge_annualized_sharpe_ratio\":" + json_double(r.hedge_annualized_sharpe_ratio) +
             ",\"hedge_max_drawdown\":" + json_double(r.hedge_max_drawdown) + "}";
    }
    return s + "]";
}

Status write_summary_json(const std::string& path, const std::vector<SummaryRowRecord>& rows)
{
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (ec) return runtime_error("创建 metrics 目录失败: " + ec.message());
    return write_file(path, summary_json(rows), "创建 summary json 失败: ", "写 summary json 失败: ");
}

Status write_ic_outputs(const std::string& matrix_path, const std::string& names_path, const std::string& dates_path,
                        const std::unordered_map<std::string, IcRecord>& m)
{
    std::error_code ec;
    fs::create_directories(fs::path(matrix_path).parent_path(), ec);
    if (ec) return runtime_error("创建 ic 目录失败: " + ec.message());
    std::vector<std::string> names;
    names.reserve(m.size());
    for (const auto& [k, v] : m) names.push_back(k);
    // Columns are sorted by name so the output does not depend on hash-map order.
    std::sort(names.begin(), names.end());
    std::map<int32_t, size_t> row_of;
    // Collects the union of all records' dates; std::map sorts them, and rows are numbered in
    // ascending date order.
    for (const auto& [k, v] : m)
        for (int32_t d : v.dates) row_of.emplace(d, 0);
    std::vector<int32_t> dates;
    for (auto& [d, row] : row_of) {
        row = dates.size();
        dates.push_back(d);
    }
    const size_t R = dates.size(), C = names.size();
    std::vector<float> mat(R * C, std::numeric_limits<float>::quiet_NaN());
    for (size_t j = 0; j < C; ++j) {
        const auto& rec = m.at(names[j]);
        // Missing cells stay NaN; a date repeated within one record keeps its last value.
        const size_t n = std::min(rec.dates.size(), rec.values.size());
        for (size_t i = 0; i < n; ++i) mat[row_of[rec.dates[i]] * C + j] = rec.values[i];
    }
    // The matrix is dates by names. An empty map writes a 0×0 matrix with empty name and date
    // lists.
    QV_TRY_STATUS(write_file(matrix_path, npy_bytes_f32(mat, R, C), "写 ic npy 失败: ", "写 ic npy 失败: "));
    std::string nj = "[";
    for (size_t j = 0; j < C; ++j) nj += (j ? "," : "") + json_string(names[j]);
    nj += "]";
    QV_TRY_STATUS(write_file(names_path, nj, "创建 ic names json 失败: ", "写 ic names json 失败: "));
    // The three files are replaced one by one, so a later failure leaves the earlier ones already
    // replaced.
    return write_file(dates_path, npy_bytes_i32(dates), "写 ic dates npy 失败: ", "写 ic dates npy 失败: ");
}

Status write_aggregated_outputs(const std::string& root, const AggregatedCandidates& a)
{
    const fs::path metrics = fs::path(root) / "metrics", ic = fs::path(root) / "ic_ts";
    QV_TRY_STATUS(write_summary_json((metrics / "summary_rolled_gap1_candidates.json").string(), a.rolled_gap1));
    QV_TRY_STATUS(write_summary_json((metrics / "summary_rolled_gap5_candidates.json").string(), a.rolled_gap5));
    QV_TRY_STATUS(write_summary_json((metrics / "summary_neu_gap1_candidates.json").string(), a.neu_gap1));
    QV_TRY_STATUS(write_summary_json((metrics / "summary_neu_gap5_candidates.json").string(), a.neu_gap5));
    const std::pair<const char*, const std::unordered_map<std::string, IcRecord>*> sets[] = {
        {"ic_rolled_gap1", &a.ic_rolled_gap1}, {"ic_rolled_gap5", &a.ic_rolled_gap5},
        {"ic_neu_gap1", &a.ic_neu_gap1}, {"ic_neu_gap5", &a.ic_neu_gap5}};
    for (const auto& [stem, map] : sets) {
        const std::string s = stem;
        QV_TRY_STATUS(write_ic_outputs((ic / (s + ".npy")).string(), (ic / (s + "_names.json")).string(),
                                       (ic / (s + "_dates.npy")).string(), *map));
    }
    return ok();
}

void init_status_line()
{
    const uint16_t R = terminal_rows();
    // "ESC [1;Nr" limits scrolling to rows 1 to R-3, leaving the bottom three rows for status.
    // With 24 rows, rows 22 to 24 are kept free.
    if (R > 4) out("\x1b[1;" + std::to_string(R - 3) + "r");
    else std::fflush(stdout);
}

void update_status_line(const std::string& l1, const std::string& l2, const std::string& l3)
{
    const uint16_t R = terminal_rows();
    // Update still draws when R is 4, although init reserved no rows then.
    if (R <= 3) {
        std::fflush(stdout);
        return;
    }
    // ESC 7 and ESC 8 save and restore the cursor, so redrawing rows R-2 to R does not move the
    // scrolling output. ESC [K clears each row before its text.
    std::string s = "\x1b" "7";
    const std::string* lines[] = {&l1, &l2, &l3};
    for (int i = 0; i < 3; ++i) s += "\x1b[" + std::to_string(R - 2 + i) + ";1H\x1b[K" + *lines[i];
    s += "\x1b" "8";
    out(s);
}

void reset_status_line()
{
    const uint16_t R = terminal_rows();
    // "ESC [r" resets the scroll region to the whole screen, and the three status rows are then
    // cleared, leaving the cursor on the last row.
    std::string s = "\x1b[r";
    for (int i = 0; i < 3; ++i) s += "\x1b[" + std::to_string(R - 2 + i) + ";1H\x1b[K";
    out(s);
}

}  // namespace qv::tail_v4
