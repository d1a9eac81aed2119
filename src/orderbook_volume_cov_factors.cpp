/*
 * Computes 23 covariance-structure factors for every rolling window of order-book volume changes.
 * First differences of 10 bid and 10 ask levels feed running sums and lower-triangular
 * cross-products, updated in place as the window slides. At each window position these become a
 * 20x20 sample covariance. Log-determinant contrasts are taken from it: Schur-complement factors
 * between index blocks, and eigenvalue log-sum differences after masking entries. They are
 * computed on the full matrix and on its bid and ask 10x10 blocks. Any factor that fails leaves
 * NaN in its cell.
 */
#include "orderbook_volume_cov_factors.hpp"

#include <cmath>
#include <limits>

#include "ghost_market_maker.hpp"

namespace qv::orderbook_cov {

namespace {

// Fill value for every factor cell that is not computed.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Copies the rows by cols submatrix of the n by n row-major matrix m, in the index order given.
Mat sub(const Mat& m, size_t n, const std::vector<size_t>& rows, const std::vector<size_t>& cols)
{
    Mat s(rows.size() * cols.size());
    for (size_t a = 0; a < rows.size(); ++a)
        for (size_t b = 0; b < cols.size(); ++b) s[a * cols.size() + b] = m[rows[a] * n + cols[b]];
    return s;
}

// Lower Cholesky factor; nullopt when a pivot is not strictly positive.
std::optional<Mat> cholesky(const Mat& m, size_t n)
{
    Mat L(n * n, 0.0);
    for (size_t j = 0; j < n; ++j) {
        double d = m[j * n + j];
        for (size_t k = 0; k < j; ++k) d -= L[j * n + k] * L[j * n + k];
        // Written as !(d > 0) so that a NaN pivot is also rejected.
        if (!(d > 0)) return std::nullopt;
        L[j * n + j] = std::sqrt(d);
        for (size_t i = j + 1; i < n; ++i) {
            double s = m[i * n + j];
            for (size_t k = 0; k < j; ++k) s -= L[i * n + k] * L[j * n + k];
            L[i * n + j] = s / L[j * n + j];
        }
    }
    return L;
}

// log det = 2 * sum of log L_ii for a Cholesky factor L.
double diag_log_sum(const Mat& L, size_t n)
{
    double s = -0.0;
    for (size_t i = 0; i < n; ++i) s += std::log(L[i * n + i]);
    return 2 * s;
}

// Sums the logs of eigenvalues above 1e-10 only; smaller, zero or negative ones are dropped rather
// than making the result -inf or NaN.
double eig_log_sum(const Mat& m, size_t n)
{
    double s = -0.0;
    for (double l : ghost_market_maker::calculate_eigenvalues(m, n))
        if (l > 1e-10) s += std::log(l);
    return s;
}

// Masked log-sum minus reference log-sum; nullopt when either is not finite.
std::optional<double> coupling(const Mat& masked, const Mat& ref, size_t n)
{
    const double a = eig_log_sum(masked, n), b = eig_log_sum(ref, n);
    if (!std::isfinite(a) || !std::isfinite(b)) return std::nullopt;
    return a - b;
}

// Keeps the main diagonal and the first off-diagonals, zeroing everything else.
Mat adjacent_mask(const Mat& m, size_t n)
{
    Mat o(n * n, 0.0);
    for (size_t u = 0; u < n; ++u)
        for (size_t v = 0; v < n; ++v)
            if ((u > v ? u - v : v - u) <= 1) o[u * n + v] = m[u * n + v];
    return o;
}

// Zeroes the anti-diagonal. For odd n the centre entry, which also lies on the diagonal, is kept;
// the n used here are 20 and 10.
Mat anti_diag_mask(const Mat& m, size_t n)
{
    Mat o = m;
    for (size_t u = 0; u < n / 2; ++u) o[u * n + (n - 1 - u)] = o[(n - 1 - u) * n + u] = 0.0;
    return o;
}

// Half-open: a..b-1.
std::vector<size_t> range(size_t a, size_t b)
{
    std::vector<size_t> r;
    for (size_t i = a; i < b; ++i) r.push_back(i);
    return r;
}

}  // namespace

// 23 names in output column order.
std::vector<std::string> get_column_names()
{
    return {"ba_spl", "oe_spl", "hl_spl", "bla_cpl", "bha_cpl", "adj_cpl", "diag_spl", "b_oe",
            "b_hl", "b_adj", "b_diag", "a_oe", "a_hl", "a_adj", "a_diag", "oe_bma",
            "oe_dabs", "hl_bma", "hl_dabs", "adj_bma", "adj_dabs", "diag_bma", "diag_dabs"};
}

// nullopt when m is not positive definite or its log-determinant is not finite.
std::optional<double> log_det_cholesky(const Mat& m, size_t n)
{
    auto L = cholesky(m, n);
    if (!L) return std::nullopt;
    const double v = diag_log_sum(*L, n);
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

// Returns log det Mqq - log det(Mqq - Mpq^T Mpp^-1 Mpq). When p and q partition M, this equals log
// det Mpp + log det Mqq - log det M, and it is 0 when Mpq is zero. A log-determinant below -23 on
// either diagonal block or on the complement gives nullopt.
std::optional<double> schur_factor(const Mat& M, size_t n, const std::vector<size_t>& p, const std::vector<size_t>& q)
{
    const size_t np = p.size(), nq = q.size();
    const Mat Mpp = sub(M, n, p, p), Mqq = sub(M, n, q, q), Mpq = sub(M, n, p, q);
    auto ldq = log_det_cholesky(Mqq, nq);
    if (!ldq || *ldq < -23) return std::nullopt;
    auto L = cholesky(Mpp, np);
    if (!L) return std::nullopt;
    const double ldp = diag_log_sum(*L, np);
    if (!std::isfinite(ldp) || ldp < -23) return std::nullopt;
    // X = Mpp^-1 Mpq, column by column through the factor.
    Mat X(np * nq);
    for (size_t c = 0; c < nq; ++c) {
        std::vector<double> z(np);
        for (size_t i = 0; i < np; ++i) {
            double s = Mpq[i * nq + c];
            for (size_t k = 0; k < i; ++k) s -= (*L)[i * np + k] * z[k];
            z[i] = s / (*L)[i * np + i];
        }
        // Back substitution with L transposed, read as L[k][i], completes the solve Mpp X = Mpq.
        for (size_t i = np; i-- > 0;) {
            double s = z[i];
            for (size_t k = i + 1; k < np; ++k) s -= (*L)[k * np + i] * X[k * nq + c];
            X[i * nq + c] = s / (*L)[i * np + i];
        }
    }
    // S is the Schur complement of Mpp. Mpq^T stands in for Mqp because the covariance is
    // symmetric.
    Mat S(nq * nq);
    for (size_t a = 0; a < nq; ++a)
        for (size_t b = 0; b < nq; ++b) {
            double s = 0;
            for (size_t k = 0; k < np; ++k) s += Mpq[k * nq + a] * X[k * nq + b];
            S[a * nq + b] = Mqq[a * nq + b] - s;
        }
    auto lds = log_det_cholesky(S, nq);
    if (!lds || *lds < -23) return std::nullopt;
    return *ldq - *lds;
}

Result<Factors> orderbook_volume_cov_factors(View2<double> bid, View2<double> ask, uint64_t w)
{
    if (bid.cols != 10 || ask.cols != 10) return value_error("bid_volumes 和 ask_volumes 必须各为 10 列");
    const size_t n = bid.rows;
    Factors out;
    out.names = get_column_names();
    // With fewer rows than the window, only the names come back, with no matrix values written.
    if (n < w) return out;
    // Extra ask rows are ignored.
    if (ask.rows < n)
        return value_error("ask_volumes 的行数 (" + std::to_string(ask.rows) + ") 少于 bid_volumes (" +
                           std::to_string(n) + ")");
    // Row r holds the change from row r-1 to row r, bids in columns 0..9 and asks in 10..19. Row 0
    // stays zero, so the first window contains one zero-change row.
    std::vector<double> D(n * 20, 0.0);
    for (size_t r = 1; r < n; ++r)
        for (size_t j = 0; j < 10; ++j) {
            D[r * 20 + j] = bid(r, j) - bid(r - 1, j);
            D[r * 20 + 10 + j] = ask(r, j) - ask(r - 1, j);
        }
    // Window k covers difference rows k..k+w-1. For n = 100 and w = 20 this gives 81 rows.
    out.rows = static_cast<size_t>(n - w + 1);
    out.matrix.assign(out.rows * 23, kNaN);
    // s holds the column sums and P the lower triangle (v <= u) of the sums of products over the
    // current window.
    double s[20] = {}, P[20][20] = {};
    // sign -1 removes a row from the sums and +1 adds one.
    auto add = [&](size_t r, double sign) {
        for (size_t u = 0; u < 20; ++u) {
            s[u] += sign * D[r * 20 + u];
            for (size_t v = 0; v <= u; ++v) P[u][v] += sign * (D[r * 20 + u] * D[r * 20 + v]);
        }
    };
    // Written as the running sums are kept: additions and removals in place, never recomputed.
    for (size_t r = 0; r < w; ++r)
        for (size_t u = 0; u < 20; ++u) {
            s[u] += D[r * 20 + u];
            for (size_t v = 0; v <= u; ++v) P[u][v] += D[r * 20 + u] * D[r * 20 + v];
        }
    const double wd = static_cast<double>(w);
    const auto bidset = range(0, 10), askset = range(10, 20);
    std::vector<size_t> even, odd, near_, far_, e10, o10;
    for (size_t i = 0; i < 20; i += 2) even.push_back(i), odd.push_back(i + 1);
    for (size_t i = 0; i < 5; ++i) near_.push_back(i);
    for (size_t i = 10; i < 15; ++i) near_.push_back(i);
    for (size_t i = 5; i < 10; ++i) far_.push_back(i);
    for (size_t i = 15; i < 20; ++i) far_.push_back(i);
    for (size_t i = 0; i < 10; i += 2) e10.push_back(i), o10.push_back(i + 1);
    const auto lo5 = range(0, 5), hi5 = range(5, 10);
    for (size_t k = 0; k < out.rows; ++k) {
        Mat C(400);
        bool finite = true;
        for (size_t u = 0; u < 20 && finite; ++u)
            for (size_t v = 0; v < 20; ++v) {
                // Sample covariance (sum uv - su*sv/w) / (w-1), read from the lower triangle. For
                // w = 1 both terms cancel and the division is 0/0, so every row stays NaN.
                const double c = (P[std::max(u, v)][std::min(u, v)] - (s[u] * s[v]) / wd) / (wd - 1);
                // One non-finite entry leaves the whole row NaN; the outer loop stops through the
                // finite test.
                if (!std::isfinite(c)) {
                    finite = false;
                    break;
                }
                C[u * 20 + v] = c;
            }
        double* row = &out.matrix[k * 23];
        if (finite) {
            auto put = [&](size_t c, std::optional<double> v) {
                if (v) row[c] = *v;
            };
            const Mat B = sub(C, 20, bidset, bidset), A = sub(C, 20, askset, askset);
            // The index splits are bids against asks, even against odd indices, and the first five
            // levels of each side against the last five.
            put(0, schur_factor(C, 20, bidset, askset));
            put(1, schur_factor(C, 20, even, odd));
            put(2, schur_factor(C, 20, near_, far_));
            // Zeroes every bid-ask cross entry except the 5x5 block of bid rows keep_bid_lo..
            // against ask columns keep_ask_lo.., mirrored to stay symmetric. (0, 15) keeps bid
            // indices 0..4 against ask indices 15..19.
            auto cross_mask = [&](size_t keep_bid_lo, size_t keep_ask_lo) {
                Mat m = C;
                for (size_t u = 0; u < 10; ++u)
                    for (size_t v = 10; v < 20; ++v) {
                        const bool keep = u >= keep_bid_lo && u < keep_bid_lo + 5 && v >= keep_ask_lo && v < keep_ask_lo + 5;
                        if (!keep) m[u * 20 + v] = m[v * 20 + u] = 0.0;
                    }
                return m;
            };
            put(3, coupling(cross_mask(0, 15), C, 20));
            put(4, coupling(cross_mask(5, 10), C, 20));
            put(5, coupling(adjacent_mask(C, 20), C, 20));
            put(6, coupling(anti_diag_mask(C, 20), C, 20));
            const auto b_oe = schur_factor(B, 10, e10, o10), b_hl = schur_factor(B, 10, lo5, hi5);
            const auto b_adj = coupling(adjacent_mask(B, 10), B, 10), b_diag = coupling(anti_diag_mask(B, 10), B, 10);
            const auto a_oe = schur_factor(A, 10, e10, o10), a_hl = schur_factor(A, 10, lo5, hi5);
            const auto a_adj = coupling(adjacent_mask(A, 10), A, 10), a_diag = coupling(anti_diag_mask(A, 10), A, 10);
            put(7, b_oe), put(8, b_hl), put(9, b_adj), put(10, b_diag);
            put(11, a_oe), put(12, a_hl), put(13, a_adj), put(14, a_diag);
            // When both sides exist, writes bid minus ask and its absolute value: for b = 0.5 and
            // a = 0.8 that gives -0.3 and 0.3.
            auto pair = [&](size_t c, std::optional<double> b, std::optional<double> a) {
                if (b && a) row[c] = *b - *a, row[c + 1] = std::abs(*b - *a);
            };
            pair(15, b_oe, a_oe), pair(17, b_hl, a_hl), pair(19, b_adj, a_adj), pair(21, b_diag, a_diag);
        }
        // Dropping row k and adding row k+w turns window k into window k+1. This is skipped after
        // the last row, which keeps k+w below n.
        if (k + 1 < out.rows) {
            add(k, -1.0);
            add(k + w, 1.0);
        }
    }
    return out;
}

}  // namespace qv::orderbook_cov
