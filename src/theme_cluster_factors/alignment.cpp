/*
 * Matches each day's clusters to the previous day's and turns the matches into per-stock labels
 * over a run of days. align_day either pairs clusters greedily by Jaccard overlap of their member
 * stocks, or solves a minimum-cost assignment of centre distances with hungarian and then may
 * apply assign_new_themes. theme_labels keeps day 0's cluster labels and maps each later day's
 * labels through align_day against the day before, so a stored label is a previous-day cluster
 * number.
 */
#include "theme_cluster_factors/alignment.hpp"

#include <algorithm>

namespace qv::theme {

AlignParams align_params(std::string_view method, std::string_view metric, double threshold, CosineRule cosine) {
    return {method == "overlap", metric_from_name(metric), threshold, cosine};
}

std::vector<size_t> hungarian(const std::vector<double>& cost, size_t n) {
    // Potentials u (rows) and v (columns); p[j] is the row assigned to column j; index 0 is a dummy.
    std::vector<double> u(n + 1, 0.0), v(n + 1, 0.0);
    std::vector<size_t> p(n + 1, 0), way(n + 1, 0);
    // Rows enter one at a time, each starting a shortest augmenting path from dummy column 0,
    // which holds row i for the moment. Example: cost {1, 2, 2, 1} with n = 2 gives {0, 1}, total
    // 2 rather than 4.
    for (size_t i = 1; i <= n; ++i) {
        p[0] = i;
        size_t j0 = 0;
        std::vector<double> minv(n + 1, kLargest);
        std::vector<char> used(n + 1, 0), relaxed(n + 1, 0);
        do {
            used[j0] = 1;
            const size_t i0 = p[j0];
            double delta = kLargest;
            size_t j1 = 0;
            for (size_t j = 1; j <= n; ++j) {
                if (used[j]) continue;
                const double cur = cost[(i0 - 1) * n + (j - 1)] - u[i0] - v[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                    relaxed[j] = 1;
                }
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            if (j1 == 0) {
                // Only non-finite reduced costs are left: take the first free column so the search ends.
                for (size_t j = 1; j <= n; ++j)
                    if (!used[j]) {
                        j1 = j;
                        if (!relaxed[j]) way[j] = j0;
                        break;
                    }
                delta = 0.0;
            }
            // Shifting the potentials by delta keeps the reduced cost of tree edges at zero and
            // lowers the others, so column j1 becomes reachable at zero reduced cost.
            for (size_t j = 0; j <= n; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        do {
            const size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    // p is 1-based with row 0 as the dummy; this inverts it into a 0-based column per row.
    std::vector<size_t> col_of(n, 0);
    for (size_t j = 1; j <= n; ++j)
        if (p[j] != 0) col_of[p[j] - 1] = j - 1;
    return col_of;
}

namespace {

// Current clusters are taken in index order, and each takes the unused candidate with the highest
// Jaccard overlap, ties going to the lower number. The candidates are previous clusters numbered
// below the current k, and only the first min(label counts) stocks count. Because best starts at
// -1, any unused candidate wins, so every current cluster gets a distinct candidate.
std::vector<uint64_t> overlap_mapping(const DayClustering& cur, const DayClustering& prev) {
    const size_t k = cur.k;
    const size_t n = std::min(cur.labels.size(), prev.labels.size());
    std::vector<uint64_t> mapping(k, 0);
    // Members of each current cluster, and the size of each candidate (previous clusters numbered below k).
    std::vector<std::vector<size_t>> members(k);
    std::vector<double> prev_size(k, 0.0);
    for (size_t i = 0; i < n; ++i) {
        if (cur.labels[i] < k) members[cur.labels[i]].push_back(i);
        if (prev.labels[i] < k) prev_size[prev.labels[i]] += 1.0;
    }
    std::vector<double> inter(k, 0.0);
    std::vector<char> used(k, 0);
    for (size_t j = 0; j < k; ++j) {
        std::fill(inter.begin(), inter.end(), 0.0);
        for (size_t i : members[j])
            if (prev.labels[i] < k) inter[prev.labels[i]] += 1.0;
        const double a = static_cast<double>(members[j].size());
        double best = -1.0;
        size_t choice = k;
        for (size_t c = 0; c < k; ++c) {
            if (used[c]) continue;
            // Example: 3 members, a candidate of 4 stocks and 2 shared gives 2 / (3 + 4 - 2) =
            // 0.4. The 1e-10 keeps two empty clusters at 0 instead of dividing by zero.
            const double jac = inter[c] / (a + prev_size[c] - inter[c] + 1e-10);
            if (jac > best) {
                best = jac;
                choice = c;
            }
        }
        if (choice < k) {
            mapping[j] = choice;
            used[choice] = 1;
        }
    }
    return mapping;
}

std::vector<uint64_t> assignment_mapping(const DayClustering& cur, const DayClustering& prev, const AlignParams& p) {
    const size_t k_cur = cur.k, k_prev = prev.k;
    std::vector<uint64_t> mapping(k_cur, 0);
    const Matrix dist = distance_matrix(cur.centers, prev.centers, p.metric, p.cosine);
    // Padding entries cost 0, so the assignment minimises the summed distance of the real pairs
    // only.
    const size_t n = std::max(cur.centers.rows, prev.centers.rows);
    std::vector<double> cost(n * n, 0.0);
    for (size_t i = 0; i < dist.rows; ++i)
        for (size_t j = 0; j < dist.cols; ++j) cost[i * n + j] = dist(i, j);
    const auto col_of = hungarian(cost, n);
    std::vector<char> matched(k_cur, 0);
    uint64_t next = 0;
    for (size_t i = 0; i < k_cur; ++i)
        if (col_of[i] < k_prev) {
            mapping[i] = col_of[i];
            matched[i] = 1;
            // next ends one past the largest matched previous cluster number. Example: k_cur = 3
            // and k_prev = 2, with rows 0 and 1 taking columns 1 and 0 and row 2 a padding column,
            // gives {1, 0, 2}.
            next = std::max<uint64_t>(next, col_of[i] + 1);
        }
    // A cluster matched to a padding column has no predecessor: it starts a theme of its own rather than
    // joining the theme of whichever cluster took previous cluster 0.
    for (size_t i = 0; i < k_cur; ++i)
        if (!matched[i]) mapping[i] = next++;
    if (p.threshold > 0) assign_new_themes(mapping, cur.centers, prev.centers, p.metric, p.cosine, p.threshold);
    return mapping;
}

}  // namespace

std::vector<uint64_t> align_day(const DayClustering& cur, const DayClustering& prev, const AlignParams& p) {
    return p.overlap ? overlap_mapping(cur, prev) : assignment_mapping(cur, prev, p);
}

std::vector<std::vector<uint64_t>> theme_labels(std::span<const DayClustering> days, size_t n_stocks,
                                                const AlignParams& p) {
    std::vector<std::vector<uint64_t>> t(days.size(), std::vector<uint64_t>(n_stocks, kExcluded));
    if (days.empty()) return t;
    std::copy_n(days[0].labels.begin(), std::min(n_stocks, days[0].labels.size()), t[0].begin());
    for (size_t d = 1; d < days.size(); ++d) {
        const auto mapping = align_day(days[d], days[d - 1], p);
        const auto& labels = days[d].labels;
        // A label with no entry in the mapping leaves kExcluded in place.
        for (size_t i = 0; i < n_stocks && i < labels.size(); ++i)
            if (labels[i] < mapping.size()) t[d][i] = mapping[labels[i]];
    }
    return t;
}

}  // namespace qv::theme
