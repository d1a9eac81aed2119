/*
 * Splits a return series into equal blocks and treats each block as an asset whose mean is its
 * expected return. It builds a ridged covariance between blocks and measures each block's
 * distance, in the (standard deviation, mean) plane, to the frontier given by A, B, C and D.
 * distances_to_frontier validates the input, forms the covariance and retries the Cholesky
 * factorisation with a growing ridge. It then derives the frontier constants from two solves with
 * the accepted factor and calls block_distance once per block.
 */
#include "frontier_dist.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <Eigen/Cholesky>
#include <Eigen/Dense>

#include "common/number_text.hpp"
#include "common/quartic.hpp"

namespace qv::frontier_dist {

namespace {

qv::Error input(const std::string& m) { return qv::value_error(kInputPrefix + m); }

// Cholesky of W; Eigen stops only at a pivot <= 0, so a NaN pivot is checked on the factor.
bool factorise(const Eigen::MatrixXd& W, Eigen::LLT<Eigen::MatrixXd>& llt) {
    llt.compute(W);
    if (llt.info() != Eigen::Success) return false;
    const Eigen::MatrixXd& L = llt.matrixLLT();
    // A NaN on the diagonal fails the > 0 test, so such a factor is rejected even when Eigen
    // reports success.
    return (L.diagonal().array() > 0.0).all();
}

struct Frontier {
    double A, B, C, D;
};

double block_distance(const Frontier& f, double sigma, double mu) {
    const double A = f.A, B = f.B, C = f.C, D = f.D;
    // Coefficients of the quartic in the multiplier l, highest degree first. Near-zero leading
    // terms fall through to lower-degree solving.
    const double a4 = A * A * D * D;
    const double a3 = 2.0 * A * B * B - 2.0 * A * D * mu * mu;
    const double a2 = D * mu * mu + ((A * A * C - B * B) - 2.0 * B * mu);
    const double a1 = 2.0 * B * D * sigma * sigma - 2.0 * A * C;
    const double a0 = C - D * sigma * sigma;
    constexpr double eps = 1e-12;
    struct Cand {
        double re, im;
    };
    std::vector<Cand> cands;
    // NaN fails the >= test, so a NaN leading coefficient is sent to the quartic solver
    // explicitly.
    if (std::fabs(a4) >= eps || std::isnan(a4)) {
        for (double x : qv::real_quartic_roots(a4, a3, a2, a1, a0)) cands.push_back({x, 0.0});
    } else if (std::fabs(a3) >= eps) {
        // no cubic is solved
    } else if (std::fabs(a2) >= eps) {
        const double disc = a1 * a1 + (a2 * (-4.0)) * a0;
        if (disc >= 0) {
            const double s = std::sqrt(disc);
            cands.push_back({(s - a1) / (2.0 * a2), 0.0});
            cands.push_back({(-a1 - s) / (2.0 * a2), 0.0});
        } else {
            // Complex roots are pushed with their imaginary parts, and the 1e-10 test below skips
            // them.
            const double re = -a1 / (2.0 * a2), im = std::sqrt(-disc) / (2.0 * a2);
            cands.push_back({re, im});
            cands.push_back({re, -im});
        }
    } else if (std::fabs(a1) >= eps) {
        cands.push_back({-a0 / a1, 0.0});
    }
    double best = std::numeric_limits<double>::infinity();
    for (const Cand& c : cands) {
        // Only real multipliers are kept. A multiplier that brings either denominator of the
        // candidate point near zero is skipped.
        if (std::fabs(c.im) > 1e-10) continue;
        const double l = c.re;
        if (std::fabs(A * D * l + 1.0) < 1e-12 || std::fabs(1.0 - A * l) < 1e-12) continue;
        // The candidate frontier point for multiplier l. The block's distance is the smallest
        // Euclidean distance from (sigma, mu) over all candidates.
        const double s_star = sigma / (D * l + 1.0);
        const double m_star = (mu + B * l) / (1.0 - A * l);
        const double dist = std::sqrt((s_star - sigma) * (s_star - sigma) + (m_star - mu) * (m_star - mu));
        if (dist < best) best = dist;  // a NaN never counts as smaller
    }
    // When no candidate is usable, including the cubic case, best stays infinite and the distance
    // is reported as 0.
    return std::isfinite(best) ? best : 0.0;
}

}  // namespace

qv::Result<Result> distances_to_frontier(View1<double> r, uint64_t g, bool drop_last, uint64_t ddof, double ridge,
                                         std::optional<std::vector<int64_t>> ts) {
    const size_t n = r.size;
    // The checks run in this order so that g is nonzero before n % g and n / g. The g > n check
    // rejects input that would give zero blocks.
    if (g == 0) return input("group_size必须大于0");
    if (n == 0) return input("输入序列不能为空");
    if (ts && ts->size() != n)
        return input("时间戳长度" + std::to_string(ts->size()) + "与输入序列长度" + std::to_string(n) + "不一致");
    if (!drop_last && n % g != 0)
        return input("输入长度" + std::to_string(n) + "不能被group_size=" + std::to_string(g) + "整除");
    if (g > n) return input("分块后没有完整的数据块");
    const size_t m = n / g;

    Eigen::MatrixXd X(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(g));
    // Counts every non-finite value in the first m*g entries. A dropped tail is never read or
    // checked.
    size_t bad = 0;
    for (size_t i = 0; i < m; ++i)
        for (size_t t = 0; t < g; ++t) {
            const double v = r[i * g + t];
            bad += !std::isfinite(v);
            X(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(t)) = v;
        }
    if (bad > 0)
        return input("聚合数据中包含" + std::to_string(bad) + "个非有限值(NaN/Inf)，请先清理或填补输入序列");

    Eigen::VectorXd mu(static_cast<Eigen::Index>(m));
    for (Eigen::Index i = 0; i < mu.size(); ++i) mu(i) = X.row(i).sum() / static_cast<double>(g);
    if (ddof >= g) return input("块大小" + std::to_string(g) + "必须大于自由度调整" + std::to_string(ddof));

    // Covariance between blocks over the g positions, with divisor g-ddof: g=20 and ddof=1 divide
    // by 19. The ddof >= g check above keeps the divisor positive.
    const double div = static_cast<double>(g - ddof);
    Eigen::MatrixXd Xc = X.colwise() - mu;
    Eigen::MatrixXd S(mu.size(), mu.size());
    for (Eigen::Index i = 0; i < mu.size(); ++i)
        for (Eigen::Index j = i; j < mu.size(); ++j) {
            double acc = 0.0;
            for (Eigen::Index t = 0; t < Xc.cols(); ++t) acc += Xc(i, t) * Xc(j, t);  // in order of t
            S(i, j) = S(j, i) = acc / div;
        }

    // The ridge scales with the mean diagonal variance but never drops below ridge itself:
    // ridge=1e-6 with mean variance 0.5 starts at 1e-6. Each failed factorisation multiplies
    // lambda by 10, or sets it to 1e-12 if it was 0, for at most nine attempts. Starting from
    // 1e-6, the last value tried is 100.
    const double s = S.trace() / static_cast<double>(m);
    const double scale = (s > 0 && std::isfinite(s)) ? s : 1.0;
    double lambda = ridge > 0 ? std::fmax(ridge * scale, ridge) : 0.0;
    Eigen::LLT<Eigen::MatrixXd> llt;
    Eigen::MatrixXd W;
    for (int attempt = 0;; ++attempt) {
        W = S;
        if (lambda > 0) W.diagonal().array() += lambda;
        if (factorise(W, llt)) break;
        if (attempt == 8)
            return qv::value_error(std::string(kFactorPrefix) + "协方差矩阵不是正定的，即使在岭化系数增大到" +
                                   qv::exp_text(lambda, 2) + "后仍然失败，建议检查输入数据或增大ridge参数");
        lambda = lambda == 0 ? 1e-12 : 10.0 * lambda;
    }

    // The solves reuse the accepted factor of W.
    const Eigen::VectorXd ones = Eigen::VectorXd::Ones(mu.size());
    // x1 = W⁻¹1 and xm = W⁻¹μ give A = 1ᵀW⁻¹1, B = 1ᵀW⁻¹μ and C = μᵀW⁻¹μ. A non-positive D = AC -
    // B² is rejected below.
    const Eigen::VectorXd x1 = llt.solve(ones), xm = llt.solve(mu);
    Frontier f;
    f.A = ones.dot(x1);
    f.B = ones.dot(xm);
    f.C = mu.dot(xm);
    f.D = f.C * f.A - f.B * f.B;
    if (f.D <= 0)
        return qv::value_error(std::string(kFrontierPrefix) + "Δ <= 0 (Δ = " + qv::exp_text(f.D, 2) +
                               ")，数据可能病态，建议增大ridge");

    Result out;
    out.block_timestamps.resize(m);
    out.distances.resize(m);
    for (size_t i = 0; i < m; ++i) {
        // A block's timestamp is that of its first element, at index i*g. Without timestamps it is
        // the block index.
        out.block_timestamps[i] = ts ? (*ts)[i * g] : static_cast<int64_t>(i);
        const auto ii = static_cast<Eigen::Index>(i);
        // The block's standard deviation is read from W, so it includes the ridge added to the
        // diagonal.
        out.distances[i] = block_distance(f, std::sqrt(W(ii, ii)), mu(ii));
    }
    return out;
}

}  // namespace qv::frontier_dist
