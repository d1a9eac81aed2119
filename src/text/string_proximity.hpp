// Word proximity as the fewest rewriting operations turning one word into another: exchanging two
// bytes among the first four positions, or exchanging two ASCII digits everywhere in the word.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::text::string_proximity {

// Whether word2 is a rearrangement of word1's characters (same byte length, same code points with
// the same counts).
bool can_transform(std::string_view word1, std::string_view word2);

// Breadth-first search over at most six operations; NaN when word2 is not reachable.
double find_min_operations(std::string_view word1, std::string_view word2);

double check_string_proximity(std::string_view word1, std::string_view word2);

// 0 when at most `tolerance` positions differ, an estimate of ceil(m / 2) when m > tolerance
// positions differ, the search when tolerance is 0; NaN when the character counts are too far apart.
double check_string_proximity_with_tolerance(std::string_view word1, std::string_view word2,
                                             uint64_t tolerance);

// k × k row-major matrices over all pairs of the list; the diagonal is 0.
std::vector<double> check_string_proximity_matrix(const std::vector<std::string>& words);
std::vector<double> check_string_proximity_matrix_with_tolerance(
    const std::vector<std::string>& words, uint64_t tolerance);

}  // namespace qv::text::string_proximity
