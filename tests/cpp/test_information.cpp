// Native pieces of the information measures: the feature entry the factor pipeline calls from its worker
// threads, the two LZ76 parses and the ChaCha block function.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "common/chacha.hpp"
#include "features.hpp"
#include "lz_complexity.hpp"

namespace {

// Bitwise equality, NaN equal to NaN.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b)
{
    // Empty vectors are equal without passing their possibly null data to memcmp.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

}  // namespace

TEST(FeatureEntry, ManyThreadsOnStridedAndReversedViewsMatchOneThread)
{
    constexpr std::size_t kRows = 400, kCols = 9;
    std::mt19937 gen(7);
    std::normal_distribution<float> nd;
    std::vector<float> block(kRows * kCols);
    for (auto& v : block) v = nd(gen);
    block[5 * kCols + 2] = NAN;
    const std::vector<std::string> names = {"a", "b", "c"};

    // Every second row and third column, read forwards and backwards.
    const qv::View2<float> strided{block.data(), kRows / 2, kCols / 3, 2 * static_cast<std::ptrdiff_t>(kCols), 3};
    const float* last = block.data() + (kRows - 2) * kCols + (kCols - 3);
    // Negative strides from the last selected element make (r, c) block element (398 - 2r, 6 -
    // 3c), the strided view's elements in reverse.
    const qv::View2<float> reversed{last, kRows / 2, kCols / 3, -2 * static_cast<std::ptrdiff_t>(kCols), -3};

    // The same elements copied into contiguous row-major blocks.
    auto copy = [](const qv::View2<float>& v) {
        std::vector<float> out(v.rows * v.cols);
        for (std::size_t r = 0; r < v.rows; ++r)
            for (std::size_t c = 0; c < v.cols; ++c) out[r * v.cols + c] = v(r, c);
        return out;
    };
    const auto flat_s = copy(strided), flat_r = copy(reversed);
    // The expected results come from one thread on contiguous copies, so the threaded calls also
    // test strided reads.
    const auto want_s = qv::features::get_features_factors_varnel_full(
        qv::View2<float>::of(flat_s.data(), strided.rows, strided.cols), names, true);
    const auto want_r = qv::features::get_features_factors_varnel_full(
        qv::View2<float>::of(flat_r.data(), reversed.rows, reversed.cols), names, false);
    // The true flag adds six values to the 19 per name plus 3.
    ASSERT_EQ(want_s.values.size(), 19u * 3 + 3 + 6);
    ASSERT_EQ(want_r.values.size(), 19u * 3 + 3);

    constexpr int kThreads = 8, kRounds = 20;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < kRounds; ++k) {
                // Each thread alternates views by round, so both views are processed at the same
                // time.
                const bool rev = (t + k) % 2 == 1;
                const auto got = qv::features::get_features_factors_varnel_full(rev ? reversed : strided, names, !rev);
                const auto& want = rev ? want_r : want_s;
                // Each thread counts only in its own slot, so the threads share no writes.
                if (!same_bits(got.values, want.values) || got.names != want.names) ++mismatches[t];
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(FeatureEntry, EmptyMatrixGivesEmptyLists)
{
    const std::vector<float> none;
    // Zero rows give empty values and names even with a nonzero column count.
    const auto r = qv::features::get_features_factors_varnel_full(qv::View2<float>::of(none.data(), 0, 4), {"a"}, true);
    EXPECT_TRUE(r.values.empty());
    EXPECT_TRUE(r.names.empty());
}

TEST(FeatureHelpers, QuantileAndPairCorrelation)
{
    const std::vector<float> col = {4.0f, NAN, 1.0f, 3.0f, 2.0f};
    // The NaN is dropped, leaving 1, 2, 3, 4. The median interpolates to 2.5, and the 0.25
    // quantile sits at position 0.75, giving 1.75.
    EXPECT_FLOAT_EQ(qv::features::col_quantile(col, 0.5f), 2.5f);
    EXPECT_FLOAT_EQ(qv::features::col_quantile(col, 0.25f), 1.75f);
    EXPECT_TRUE(std::isnan(qv::features::col_quantile(std::vector<float>{NAN}, 0.5f)));
    const std::vector<float> a = {1, 2, 3, NAN, 5}, b = {2, 4, 6, 8, 10, 12};
    // The pair with NaN and b's sixth element are ignored, and the rest lie on one line.
    EXPECT_FLOAT_EQ(qv::features::corr_pair(a, b), 1.0f);
    // A constant column has zero variance, so the correlation is NaN.
    EXPECT_TRUE(std::isnan(qv::features::corr_pair(std::vector<float>{1, 1, 1}, b)));
}

TEST(LzParse, AutomatonAndDirectSearchGiveTheSamePhrases)
{
    std::mt19937 gen(11);
    for (int trial = 0; trial < 400; ++trial) {
        // Lengths 1 to 300 over alphabets of 1 to 4 symbols.
        const std::size_t n = 1 + gen() % 300;
        const unsigned k = 1 + gen() % 4;
        std::vector<uint8_t> s(n);
        if (trial % 2 == 0) {
            for (auto& x : s) x = static_cast<uint8_t>(gen() % k);
        } else {  // periodic with rare breaks: long matches that overlap the phrase
            const std::size_t period = 1 + gen() % 7;
            for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<uint8_t>((i % period) % k);
            // Breaks use symbol k, which is outside the periodic alphabet.
            for (int b = 0; b < 3; ++b) s[gen() % n] = static_cast<uint8_t>(k);
        }
        ASSERT_EQ(qv::lz::phrase_lengths_automaton(s), qv::lz::phrase_lengths_direct(s)) << "trial " << trial;
    }
    const std::vector<uint8_t> ex = {0, 0, 0, 1, 1, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 1};
    // The phrases are 0 | 001 | 10 | 100 | 1000 | 101. Each extends the longest earlier match by
    // one symbol, and the last one ends the input without a new symbol.
    EXPECT_EQ(qv::lz::phrase_lengths_automaton(ex), (std::vector<uint32_t>{1, 3, 2, 3, 4, 3}));
}

TEST(ChaCha, BlockFunctionKnownAnswer)
{
    // RFC 7539 section 2.3.2: key 00 01 .. 1f, block counter 1, nonce 00000009 0000004a 00000000.
    std::array<uint32_t, 8> key{};
    // Key bytes 0x00 to 0x1f are packed into little-endian words.
    for (uint32_t i = 0; i < 8; ++i) key[i] = (4 * i) | (4 * i + 1) << 8 | (4 * i + 2) << 16 | (4 * i + 3) << 24;
    // Each nonce word is the little-endian read of its four bytes, so 00 00 00 09 becomes
    // 0x09000000.
    const auto b = qv::ChaCha<20>::block(key, {1, 0x09000000u, 0x4a000000u, 0});
    const std::array<uint32_t, 16> want = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                                           0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                           0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
    EXPECT_EQ(b, want);
}

TEST(ChaCha, DrawsReadTheKeystreamInOrder)
{
    std::array<uint8_t, 32> seed{};
    seed[0] = 1;
    qv::ChaCha12 g(seed), h(seed);
    std::array<uint8_t, 32> k = seed;
    std::array<uint32_t, 8> key{};
    // The seed is packed into key words the same way, so the generator is keyed by the seed bytes
    // directly.
    for (int i = 0; i < 8; ++i) key[i] = k[4 * i] | k[4 * i + 1] << 8 | k[4 * i + 2] << 16 | uint32_t(k[4 * i + 3]) << 24;
    const auto b0 = qv::ChaCha12::block(key, {0, 0, 0, 0});
    const auto b1 = qv::ChaCha12::block(key, {1, 0, 0, 0});
    // Each 64-bit draw joins two consecutive words with the lower word first. Eight draws use all
    // 16 words of block 0.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(g.next_u64(), uint64_t(b0[2 * i]) | uint64_t(b0[2 * i + 1]) << 32);
    // The next draw starts block 1, with counter 1.
    EXPECT_EQ(g.next_u32(), b1[0]);
    // below(6) must stay under its bound on every draw.
    for (int i = 0; i < 1000; ++i) EXPECT_LT(h.below(6), 6u);
}
