/*
 * Bridges the Hawkes advisor to Python. It reads eight positional values and puts five scalars and
 * the int32 cluster-size array into an Inputs record. It then runs
 * qv::hawkes_advisor::analyze_hawkes_indicators on them and turns each field of its result into
 * one dict key. Arguments 1 and 4 are read as doubles and then dropped.
 */
#include "binding/binding.hpp"
#include "hawkes_advisor.hpp"

namespace py = qv::py;

QV_FUNCTION(analyze_hawkes_indicators,
            "Analyse the output metrics of a Hawkes model and the market microstructure they reveal, and give "
            "quantitative trading and strategy suggestions.\n\n"
            "Pass the values of a fit_hawkes_process result (cluster_sizes as its int32 array); _alpha and "
            "_mean_intensity are accepted but not used. Returns branching level, cluster-size score, market "
            "memory score, overall market state, trading suggestions and cluster counts.",
            "mu", "_alpha", "beta", "branching_ratio", "_mean_intensity", "expected_cluster_size", "half_life",
            "cluster_sizes")
{
    qv::hawkes_advisor::Inputs in;
    in.mu = args.get<double>(0);
    (void)args.get<double>(1);
    in.beta = args.get<double>(2);
    in.branching_ratio = args.get<double>(3);
    (void)args.get<double>(4);
    in.expected_cluster_size = args.get<double>(5);
    in.half_life = args.get<double>(6);
    // Index 7 is read as an int32 array and handed over through view1(), which matches the int32
    // cluster_sizes array that fit_hawkes_process returns.
    auto sizes = args.array<int32_t>(7, 1);
    auto r = qv::hawkes_advisor::analyze_hawkes_indicators(in, sizes.view1());
    py::Dict d;
    // The three counts are cast to unsigned long long and int before set, which fixes the integer
    // type each one is stored with.
    d.set("branching_ratio", r.branching_ratio)
        .set("branching_level", r.branching_level)
        .set("branching_interpretation", r.branching_interpretation)
        .set("cluster_size_score", r.cluster_size_score)
        .set("cluster_interpretation", r.cluster_interpretation)
        .set("market_memory_score", r.market_memory_score)
        .set("memory_interpretation", r.memory_interpretation)
        .set("overall_market_state", r.overall_market_state)
        .set("trading_suggestions", r.trading_suggestions)
        .set("total_clusters", static_cast<unsigned long long>(r.total_clusters))
        .set("large_clusters_10", static_cast<unsigned long long>(r.large_clusters_10))
        .set("max_cluster_size", static_cast<int>(r.max_cluster_size));
    return std::move(d).obj();
}
