// The resolved parameters of one factor-pipeline call, shared by the entry, the per-task
// computation, both modes and the worker protocol (which carries them in this order).
#pragma once

#include <cstdint>

namespace qv::factor_pipeline {

struct PipelineParams {
    double tolerance_v1 = 0.001;
    double tolerance_v2 = 1e-5;
    double q = 0.1;
    uint64_t drop_min = 10;
    double forward_sec = 60.0;
    double pre_minutes = 5.0;
    uint64_t rolling_n = 20;
    uint64_t autocorr_lag = 1;
};

inline constexpr const char* kObservableOrder = "observable_order";
inline constexpr const char* kOrderPairHm90 = "order_pair_hm90";

}  // namespace qv::factor_pipeline
