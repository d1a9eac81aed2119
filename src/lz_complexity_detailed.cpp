/*
 * Runs the same LZ76 parse as lz_complexity and summarises the phrase lengths. It reports their
 * population mean, deviation, skewness and excess kurtosis, the largest length, the lag-1
 * autocorrelation and the correlation with phrase start, plus the phrase count, raw or normalised.
 * detailed_parse pairs each length with its start offset through a running sum.
 */
#include "lz_complexity_detailed.hpp"

#include <algorithm>
#include <cmath>

#include "lz_complexity.hpp"

namespace qv::lz {

LZDetailedStats detailed_parse(std::span<const uint8_t> s)
{
    LZDetailedStats st;
    st.lengths = phrase_lengths(s);
    st.starts.reserve(st.lengths.size());
    uint32_t at = 0;
    for (uint32_t l : st.lengths) {
        st.starts.push_back(at);
        at += l;
    }
    return st;
}

Result<DetailedValues> lz_complexity_detailed(View1<double> seq, const std::optional<std::vector<double>>& quantiles,
                                              bool normalize)
{
    // An empty series gives an empty list before quantiles are validated.
    if (seq.size == 0) return DetailedValues{};
    QV_ASSIGN_OR_RETURN(auto sym, symbolize(seq, quantiles));
    const auto st = detailed_parse(sym);
    const std::size_t m = st.lengths.size();
    const double md = static_cast<double>(m);
    double sum = 0.0, mx = 0.0;
    for (uint32_t l : st.lengths) {
        sum += l;
        mx = std::max(mx, static_cast<double>(l));
    }
    const double mean = sum / md;
    double s2 = 0.0, s3 = 0.0, s4 = 0.0;
    for (uint32_t l : st.lengths) {
        const double d = l - mean;
        s2 += d * d;
        s3 += d * d * d;
        s4 += d * d * d * d;
    }
    // Population variance (dividing by m). Skewness needs 3 phrases and kurtosis 4; both are 0
    // when all lengths are equal.
    const double v = s2 / md;
    const double skew = (m < 3 || v == 0.0) ? 0.0 : (s3 / md) / std::pow(v, 1.5);
    const double kurt = (m < 4 || v == 0.0) ? 0.0 : (s4 / md) / (v * v) - 3.0;
    double autocorr = 0.0, index_corr = 0.0;
    if (m > 1) {
        double lag = 0.0;
        for (std::size_t i = 1; i < m; ++i) lag += (st.lengths[i] - mean) * (st.lengths[i - 1] - mean);
        // The lag products are divided by the full sum of squares. For 0 0 0 0, lengths are 1, 3
        // with mean 2, so the lag is -1, s2 = 2 and autocorr = -0.5.
        autocorr = s2 == 0.0 ? 0.0 : lag / s2;
        double psum = 0.0;
        for (uint32_t p : st.starts) psum += p;
        const double pmean = psum / md;
        double sxy = 0.0, spp = 0.0;
        for (std::size_t i = 0; i < m; ++i) {
            const double dp = st.starts[i] - pmean;
            sxy += (st.lengths[i] - mean) * dp;
            spp += dp * dp;
        }
        // With the same lengths, starts 0, 1 give sxy = 1 and spp = 0.5, so index_corr = 1 /
        // sqrt(2 * 0.5) = 1.
        index_corr = (s2 == 0.0 || spp == 0.0) ? 0.0 : sxy / std::sqrt(s2 * spp);
    }
    // Normalisation calls normalized with the distinct symbol count directly; the alphabet-size
    // NaN rule of lz_complexity is not applied here.
    const double c = normalize ? normalized(m, sym.size(), distinct_symbols(sym)) : md;
    return DetailedValues{{"length_mean", mean},   {"length_std", std::sqrt(v)},     {"length_skew", skew},
                          {"length_kurt", kurt},   {"length_max", mx},               {"length_autocorr", autocorr},
                          {"length_index_corr", index_corr}, {"lz_complexity", c}};
}

}  // namespace qv::lz
