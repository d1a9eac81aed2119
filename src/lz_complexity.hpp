// Lempel-Ziv (LZ76) complexity of a numeric series: symbolisation, the phrase parse and the normalised count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::lz {

inline constexpr const char* kQuantileRange = "分位数必须在0到1之间";
// Sequences up to this length are parsed by the direct byte search, longer ones by the suffix automaton.
inline constexpr std::size_t kDirectSearchMax = 64;

// One state of the suffix automaton. Its transitions are (symbol, target) pairs searched linearly, kept as a
// chain in the automaton's shared edge pool (so no state allocates); kNoEdge ends the chain.
struct SamState {
    uint32_t len = 0;
    std::optional<uint32_t> link;
    uint32_t first_edge = UINT32_MAX;
};
inline constexpr uint32_t kNoEdge = UINT32_MAX;

// Phrase lengths of the LZ76 parse: each phrase is the shortest run not occurring at an earlier start
// (an occurrence may run on into the phrase); a run reaching the end while still occurring is the last phrase.
std::vector<uint32_t> phrase_lengths(std::span<const uint8_t> s);
std::size_t phrase_count(std::span<const uint8_t> s);

// The same parse, by each method alone (both give identical phrases).
std::vector<uint32_t> phrase_lengths_direct(std::span<const uint8_t> s);
std::vector<uint32_t> phrase_lengths_automaton(std::span<const uint8_t> s);

// Number of distinct symbols.
std::size_t distinct_symbols(std::span<const uint8_t> s);

// Symbols of a series. Without quantiles: 0/1 series as themselves, otherwise the first-appearance index of
// each exact bit pattern, modulo 256. With quantiles: (position of the first threshold t with x <= t) + 1,
// modulo 256; thresholds are sorted elements (NaN ordered after every number) at trunc(q * (n - 1)).
// A quantile outside [0, 1] or NaN is a ValueError.
Result<std::vector<uint8_t>> symbolize(View1<double> seq, const std::optional<std::vector<double>>& quantiles);

// (ln n / ln k) * c / n, 0 for a single value.
double normalized(std::size_t c, std::size_t n, std::size_t k);

Result<double> lz_complexity(View1<double> seq, const std::optional<std::vector<double>>& quantiles,
                             bool normalize);

}  // namespace qv::lz
