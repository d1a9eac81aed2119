// Ranks within each row of a 2-D array, in the manner of a data-frame rank along the row axis.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::pandas_ext {

enum class RankMethod { Average, Min, Max, First, Dense };
enum class NaOption { Keep, Top, Bottom };

inline constexpr const char* kUnsupportedNaOption = "不支持的na_option: ";
inline constexpr const char* kUnsupportedRankMethod = "不支持的method: ";
inline constexpr const char* kAcceptedNaOptions = " (可选: keep, top, bottom)";
inline constexpr const char* kAcceptedRankMethods = " (可选: average, min, max, first, dense)";

std::optional<RankMethod> parse_rank_method(std::string_view name);
std::optional<NaOption> parse_na_option(std::string_view name);

// Reusable buffers of one ranking thread.
struct RankScratch {
    std::vector<double> values;     // valid values, then sorted
    std::vector<uint32_t> columns;  // their columns, in the same order
    std::vector<uint64_t> keys;
    std::vector<uint64_t> key_tmp;
    std::vector<uint32_t> col_tmp;
    std::vector<uint32_t> nan_columns;
};

// Ranks the m values src[0], src[stride], ... into out[0..m): ranks from 1, ties within an
// absolute 1e-15 of a group's first member, NaN kept, put first ("top") or last ("bottom").
// An unknown na_option fails for any non-empty row; an unknown method only when the row has
// something to rank.
qv::Status rank_values(const double* src, ptrdiff_t stride, size_t m, std::string_view method,
                       bool ascending, std::string_view na_option, double* out,
                       RankScratch& scratch);

// Ranks every row of data; the result is row-major with data's shape.
Result<std::vector<double>> rank_axis1(qv::View2<double> data, std::string_view method,
                                       bool ascending, std::string_view na_option);

}  // namespace qv::pandas_ext
