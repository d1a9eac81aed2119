/*
 * Builds the 3D scatter of the last day's full-day themes. It extracts the segment features with a
 * three-field summary, clusters them, and reports each stock's raw coordinates and label. It also
 * gives each theme's mean in those same raw units, rather than the standardised centres the
 * clustering produces.
 */
#include "theme_feature_expansion/scatter.hpp"

#include <cmath>
#include <limits>

#include "theme_cluster_factors/theme_pool.hpp"
#include "theme_feature_expansion/expansion.hpp"
#include "theme_feature_expansion/segment_clustering.hpp"
#include "theme_feature_expansion/segment_features.hpp"

namespace qv::theme {

Result<Scatter3d> theme_cluster_scatter_3d(const MinuteCube& cube, uint64_t k, uint64_t n_threads) {
    // A null summary width skips that check, since the width here is fixed at 3.
    QV_TRY_STATUS(check_expansion_cube(cube, nullptr));
    QV_ASSIGN_OR_RETURN(auto arena, theme_pool(n_threads));
    const auto span = segment_span(SegmentKind::FullDay, cube.n_minutes);
    SegmentDayFeatures f;
    // Three summary features, so the plotted coordinates are exactly what the themes were formed from.
    arena.execute([&] {
        // The last day; the cube check has already required at least one day.
        f = extract_segment_day(DayBlock::of(cube, cube.n_days - 1), span.start, span.end, span.n_path, 3);
    });
    const auto clusters = cluster_segment_day(f, k);
    const size_t n = cube.n_stocks, nc = clusters.n_clusters;
    Scatter3d out;
    out.n_stocks = n;
    out.n_clusters = nc;
    out.coords.assign(n * 3, std::numeric_limits<double>::quiet_NaN());
    out.labels.resize(n);
    out.centers.assign(nc * 3, 0.0);
    std::vector<double> counts(nc, 0.0);
    for (size_t s = 0; s < n; ++s) {
        const double xyz[3] = {f.ret[s], f.log_amt[s], f.net_flow[s]};
        std::copy_n(xyz, 3, out.coords.data() + s * 3);
        out.labels[s] = static_cast<int64_t>(clusters.labels[s]);  // the excluded value reads -1
        const uint64_t c = clusters.labels[s];
        // Excluded stocks keep their coordinates and their label but add nothing to any centre.
        if (c >= nc) continue;
        // Every member has all three values finite, because clustering admits only stocks whose
        // three summary fields (these same values) are finite; each centre is therefore a plain
        // mean over its members.
        for (size_t j = 0; j < 3; ++j)
            if (std::isfinite(xyz[j])) out.centers[c * 3 + j] += xyz[j];
        counts[c] += 1.0;
    }
    for (size_t c = 0; c < nc; ++c)
        if (counts[c] > 0)
            for (size_t j = 0; j < 3; ++j) out.centers[c * 3 + j] /= counts[c];
    return out;
}

}  // namespace qv::theme
