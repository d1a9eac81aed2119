// Sentences compared as sets or bags of words (Unicode lower-cased, split at White_Space).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace qv::text {

// Lower-cases and keeps only alphanumeric characters and white space: "don't" becomes "dont".
std::string preprocess_text(std::string_view text);

// Word counts after lower-casing and removing full stops only; words in order of first appearance.
std::vector<std::pair<std::string, uint64_t>> sentence_to_word_count(std::string_view sentence);

// Words of a text split at Unicode white space; never empty words.
std::vector<std::string> split_words(std::string_view text);

// |A ∩ B| / |A ∪ B| of the two word sets, 0 when both are empty.
double jaccard_similarity(std::string_view str1, std::string_view str2);

// Size of the symmetric difference of the two word sets.
int64_t min_word_edit_distance(std::string_view str1, std::string_view str2);

// Count vectors over the common vocabulary; one shared word order per call (first appearance).
// The vectors are dense (sentences × vocabulary): a size beyond the available memory is a Memory
// error.
Result<std::pair<std::vector<uint64_t>, std::vector<uint64_t>>> vectorize_sentences(
    std::string_view sentence1, std::string_view sentence2);
Result<std::vector<std::vector<uint64_t>>> vectorize_sentences_list(
    const std::vector<std::string>& sentences);

}  // namespace qv::text
