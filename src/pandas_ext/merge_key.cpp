/*
 * Hashes MergeKey values and compares MixedKeys rows. The kind enters the hash first, so keys of
 * different kinds hash apart just as operator== tells them apart; a row hash chains its keys'
 * hashes with hash_mix, and equal checks each key with operator==.
 */
#include "pandas_ext/merge_key.hpp"

#include <cstring>

namespace qv::pandas_ext {

uint64_t MergeKey::hash() const {
    uint64_t h = hash_mix(0x452821e638d01377ull, uint64_t(kind));
    if (kind != Kind::Text) return hash_mix(h, uint64_t(number));
    size_t i = 0;
    // Text is read in 8-byte words via memcpy, so no alignment is needed; the 0 to 7 leftover
    // bytes are packed low byte first into one word xored with the length, which keeps "a" and
    // "a\0" apart.
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        h = hash_mix(h, w);
    }
    uint64_t tail = text.size();
    for (size_t s = 0; i < text.size(); ++i, s += 8) tail ^= uint64_t(uint8_t(text[i])) << s;
    return hash_mix(h, tail);
}

MixedKeys::MixedKeys(std::vector<MergeKey> keys, size_t rows, size_t width)
    : keys_(std::move(keys)), rows_(rows), width_(width), hashes_(rows) {
    for (size_t r = 0; r < rows_; ++r) {
        uint64_t h = 0x13198a2e03707344ull ^ width_;
        for (size_t k = 0; k < width_; ++k) h = hash_mix(h, keys_[r * width_ + k].hash());
        hashes_[r] = h;
    }
}

bool MixedKeys::equal(size_t row, const MixedKeys& other, size_t other_row) const {
    if (width_ != other.width_) return false;
    for (size_t k = 0; k < width_; ++k) {
        if (!(keys_[row * width_ + k] == other.keys_[other_row * width_ + k])) return false;
    }
    return true;
}

}  // namespace qv::pandas_ext
