// Univariate Hawkes process with the exponential kernel phi(u) = alpha·exp(-beta·u): the fixed-point
// estimator, the log-likelihood, the cluster reconstruction and the two fits built on them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::hawkes {

// Value-error messages of the two fits; kTooFew is used only by fit_hawkes_process and kEmpty only
// by hawkes_event_indicators.
inline constexpr const char* kLengthMismatch = "event_times和event_volumes长度必须相同";
inline constexpr const char* kTooFew = "数据点数量必须大于等于10";
inline constexpr const char* kEmpty = "输入数组不能为空";
inline constexpr const char* kNaNTime = "event_times不能包含NaN";
// Minimum event count for fit_hawkes_process; hawkes_event_indicators accepts a single event.
inline constexpr size_t kMinEvents = 10;

// Brace order is mu, alpha, beta, as used by given() and Triple{0.5, 0.2, 1.0}.
struct Triple {
    double mu = 0.0, alpha = 0.0, beta = 0.0;
};

// Defaults match the fallbacks in read_options; merge_threshold is clamped to [0, 1] when used.
struct ClusterParams {
    double merge_threshold = 0.8;
    // Together with parent_time_threshold_factor, bounds the successor sum behind
    // expected_children.
    uint64_t max_parent_search_window = 200;
    double parent_time_threshold_factor = 10.0;
    // Together with merge_time_threshold_factor and relax_factor_multiplier, bounds the backward
    // parent search; both bounds grow as merge_threshold falls.
    uint64_t merge_search_window = 500;
    double merge_time_threshold_factor = 20.0;
    double relax_factor_multiplier = 3.0;
};

// root_probabilities, expected_children and assignments have one entry per event; sizes, durations
// and volumes have one per cluster, indexed by assignment id.
struct Clusters {
    std::vector<double> root_probabilities, expected_children;
    std::vector<int32_t> assignments, sizes;
    std::vector<double> durations, volumes;
};

// Intensity just after each event, its own jump included.
void event_intensities(const std::vector<double>& t, const Triple& th, std::vector<double>& lambda);
// t must be in ascending order; the result covers the span from t_first to t_last.
double calculate_log_likelihood(const std::vector<double>& t, double t_first, double t_last, const Triple& th);
// Stops when the likelihood gain or every parameter step falls below tolerance, or after
// max_iterations updates.
Triple estimate_parameters_em(const std::vector<double>& t, uint64_t max_iterations, Triple start,
                              double tolerance);
// lambda must come from event_intensities with the same t and th.
Clusters calculate_cluster_indicators(const std::vector<double>& t, const std::vector<double>& v,
                                      const std::vector<double>& lambda, const Triple& th,
                                      const ClusterParams& cp);

// The derived values are filled from th by derive, and intensities by event_intensities.
struct Fit {
    Triple th;
    double branching_ratio = 0, mean_intensity = 0, endogenous_intensity = 0, expected_cluster_size = 0,
           half_life = 0, mean_parent_child_interval = 0, log_likelihood = 0;
    std::vector<double> intensities;
    Clusters clusters;
    // Only from hawkes_event_indicators:
    std::vector<double> cluster_price_changes, time_intervals;
};

struct Options {
    std::optional<std::array<double, 3>> initial_guess;
    uint64_t max_iterations = 1000;
    double tolerance = 1e-6;
    ClusterParams cluster;
};

// times may be in any order but must not contain NaN; volumes must have the same length.
qv::Result<Fit> fit_hawkes_process(View1<double> times, View1<double> volumes, const Options& opt);
qv::Result<Fit> hawkes_event_indicators(View1<double> times, View1<double> volumes, View1<double> prices,
                                        const Options& opt);

}  // namespace qv::hawkes
