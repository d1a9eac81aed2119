// Largest Lyapunov exponent of a scalar series: rescale, embed (delay tau, dimension m), follow nearest-neighbour
// divergence and fit its mean log growth by least squares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::time_series::lyapunov {

inline constexpr const char* kManualNeedsParams = "手动模式下必须指定m和tau参数";
inline constexpr const char* kMiBinsMustBePositive = "mi_bins必须大于0";

struct Options {
    std::string method = "auto";
    std::optional<uint64_t> m, tau;
    uint64_t max_t = 30, max_tau = 20, max_m = 10, mi_bins = 20;
};

struct LyapunovResult {
    double lyapunov_exponent;
    std::vector<double> divergence_sequence;
    uint64_t optimal_m, optimal_tau;
    std::string method_used;
    double intercept, r_squared;
    uint64_t phase_space_size, data_length;
};

// Row-major N x m points; empty when m * N exceeds 1,000,000 or no point fits.
struct PhaseSpace {
    std::vector<double> data;
    size_t points = 0, dim = 0;
};

uint64_t find_optimal_tau_autocorr(const std::vector<double>& x, uint64_t max_tau);
Result<uint64_t> find_optimal_tau_mutual_info(const std::vector<double>& x, uint64_t max_tau, uint64_t mi_bins);
PhaseSpace reconstruct_phase_space(const std::vector<double>& x, uint64_t m, uint64_t tau);
LyapunovResult create_nan_result_dict(uint64_t m, uint64_t tau, const std::string& method, uint64_t size, uint64_t n);
LyapunovResult calculate_with_adjusted_params_optimized(const std::vector<double>& x, uint64_t m, uint64_t tau,
                                                        uint64_t max_t, const std::string& method, uint64_t n);
Result<LyapunovResult> calculate_lyapunov_exponent(View1<double> data, const Options& opt);

}  // namespace qv::time_series::lyapunov
