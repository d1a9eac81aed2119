// Three-state (down, flat, up) hidden Markov trend filter of a price series: the model is
// estimated from windowed log-price regressions of the early prices and then filtered
// online over the rest, adapting its matrices step by step.
#pragma once

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace qv::statistics {

using Prob3 = std::array<double, 3>;
using Matrix3 = std::array<Prob3, 3>;

struct HmmParams {
    std::size_t window = 30;
    double slope_threshold = 0.0003;
    double r2_threshold = 0.4;
    double learning_rate = 0.1;
};

// One entry per filtered step; the matrices are the ones the step used, before its updates.
struct HmmPrediction {
    std::vector<Prob3> state_predictions;
    std::vector<Prob3> updated_state_probs;
    std::vector<Matrix3> emission_probs;
    std::vector<Matrix3> transition_probs;
};

// (slope, r2) of the least-squares line of y on x.
std::pair<double, double> linear_regression(const std::vector<double>& x, const std::vector<double>& y);

qv::Result<HmmPrediction> hmm_trend_prediction(const std::vector<double>& prices, const HmmParams& params);

}  // namespace qv::statistics
