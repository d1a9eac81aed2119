/*
 * Exposes the copula routines to Python: each QV_FUNCTION reads its positional arguments, calls
 * one routine and returns a float, an array, a tuple of two arrays or a dict. Helpers in the
 * anonymous namespace cover the shared call shapes: point values of a family, batches over two
 * series, draws of n pairs, and estimates on two series. Array arguments are converted first,
 * scalar arguments next, and only then is contiguity checked through SeriesPair::samples(). A
 * Result or Status coming back from the copula routines is unwrapped with py::check before
 * anything is built from it.
 */
#include <optional>
#include <utility>

#include "binding/array_list.hpp"
#include "binding/binding.hpp"
#include "common/alloc.hpp"
#include "copula.hpp"

namespace py = qv::py;
namespace cop = qv::copula;

namespace {

// The two series at parameters 0 and 1. Arrays of this module are read as flat blocks, but contiguity is
// checked by samples() once every other argument is converted, so a bad later argument is reported first.
struct SeriesPair {
    explicit SeriesPair(py::Args& args) : x(args.array<double>(0, 1)), y(args.array<double>(1, 1)) {}
    // The returned spans view the data held by x and y, so they stay usable only while this
    // SeriesPair is alive.
    std::pair<cop::Sample, cop::Sample> samples() const
    {
        const cop::Sample a = py::contiguous_span(x), b = py::contiguous_span(y);
        return {a, b};
    }
    py::Array<double> x, y;
};

// A sampler's two columns become a Python 2-tuple (first column, second column) in that order.
py::Object pairs(cop::Pairs&& p) { return py::tuple(py::from(p.first), py::from(p.second)); }

// (u1, u2, parameter) -> the family's value at one point.
py::Object point(py::Args& args, double (*f)(double, double, double))
{
    // f is any three-argument point routine of a family, where p is rho for Gaussian and theta for
    // Clayton and Gumbel; no range check happens here.
    const double u1 = args.get<double>(0), u2 = args.get<double>(1), p = args.get<double>(2);
    return py::from(f(u1, u2, p));
}

// A sample of n pairs is two columns of n floats: a count that cannot be held fails before any is drawn.
uint64_t draw_count(py::Args& args, size_t i)
{
    const auto n = args.get<uint64_t>(i);
    // The size check uses 2 * sizeof(double) = 16 bytes per pair, so n = 1,000,000 asks for
    // 16,000,000 bytes. It runs before the sampler is called, so an oversized n fails without
    // drawing anything.
    py::check(qv::check_allocation("Copula 样本 (u1, u2 两列)", n, 2 * sizeof(double)));
    return n;
}

// (parameter, n) -> n pairs drawn from the family.
py::Object draws(py::Args& args, cop::Pairs (*f)(double, std::uint64_t))
{
    const double p = args.get<double>(0);
    // The count sits at position 1 here; the t sampler reads its own, at position 2, because it
    // takes two parameters.
    const auto n = draw_count(args, 1);
    return pairs(f(p, n));
}

// (u1, u2, parameter...) -> array of the family's routine.
template <class F>
py::Object batch(py::Args& args, F f)
{
    // u stays named for the whole call so that the spans it yields remain valid while f reads
    // them.
    const SeriesPair u(args);
    const double p = args.get<double>(2);
    // df is read only when a fourth argument is present; otherwise 0.0 is passed. The
    // three-parameter families wrap their routine in a lambda that ignores this last argument. For
    // example, a Gaussian batch called with (u1, u2, rho) gets df = 0.0 and never uses it.
    const double df = args.count() > 3 ? args.get<double>(3) : 0.0;
    // Contiguity is checked only after both scalars have been converted, so a bad rho or df is
    // reported before a non-contiguous array.
    const auto [u1, u2] = u.samples();
    return py::array(f(u1, u2, p, df));
}

// f is an estimator over two series that returns a Result; it is used for Kendall's tau and for
// each family's parameter estimate.
template <class F>
py::Object estimate(py::Args& args, F f)
{
    const auto [x, y] = SeriesPair(args).samples();
    return py::from(py::check(f(x, y)));
}

}  // namespace

// ---------------------------------------------------------------- rank statistics

QV_FUNCTION(to_uniform, "使用经验分布函数将数据转换为均匀分布 (秩 / (n + 1), 相同值按位置排秩)。", "data")
{
    auto data = args.array<double>(0, 1);
    const cop::Sample s = py::contiguous_span(data);
    // to_uniform_slice sorts without looking for NaN, so NaN is refused here first. Example: [3.0,
    // 1.0, 3.0] ranks as 2, 1, 3 (tied values keep their positions), giving 2/4, 1/4, 3/4 = 0.5,
    // 0.25, 0.75.
    py::check(cop::check_no_nan(s));
    return py::array(cop::to_uniform_slice(s));
}

QV_FUNCTION(copula_kendall_tau, "计算Kendall's tau。", "x", "y")
{
    // The checked variant turns NaN in the paired prefix into an error instead of a silent result.
    return estimate(args, cop::checked_kendall_tau);
}

// ---------------------------------------------------------------- Gaussian and Student t

QV_FUNCTION(gaussian_copula_cdf_py, "Gaussian Copula CDF", "u1", "u2", "rho")
{
    return point(args, cop::gaussian_copula_cdf);
}

QV_FUNCTION(gaussian_copula_pdf_py, "Gaussian Copula PDF", "u1", "u2", "rho")
{
    return point(args, cop::gaussian_copula_pdf);
}

QV_FUNCTION(gaussian_copula_cdf_batch, "Gaussian Copula 批量CDF计算", "u1", "u2", "rho")
{
    return batch(args, [](cop::Sample a, cop::Sample b, double rho, double) { return cop::gaussian_cdf_batch(a, b, rho); });
}

QV_FUNCTION(gaussian_copula_pdf_batch, "Gaussian Copula 批量PDF计算", "u1", "u2", "rho")
{
    return batch(args, [](cop::Sample a, cop::Sample b, double rho, double) { return cop::gaussian_pdf_batch(a, b, rho); });
}

QV_FUNCTION(gaussian_copula_sample_py, "Gaussian Copula 采样", "rho", "n")
{
    return draws(args, cop::gaussian_sample);
}

QV_FUNCTION(gaussian_copula_estimate, "Gaussian Copula 参数估计", "x", "y")
{
    return estimate(args, cop::elliptical_estimate);
}

QV_FUNCTION(t_copula_cdf_py, "t-Copula CDF", "u1", "u2", "rho", "df")
{
    // The t point functions take four scalars, so they cannot use the three-parameter point helper
    // and read df at position 3 directly.
    const double u1 = args.get<double>(0), u2 = args.get<double>(1), rho = args.get<double>(2);
    const double df = args.get<double>(3);
    return py::from(cop::t_copula_cdf(u1, u2, rho, df));
}

QV_FUNCTION(t_copula_pdf_py, "t-Copula PDF", "u1", "u2", "rho", "df")
{
    const double u1 = args.get<double>(0), u2 = args.get<double>(1), rho = args.get<double>(2);
    const double df = args.get<double>(3);
    return py::from(cop::t_copula_pdf(u1, u2, rho, df));
}

QV_FUNCTION(t_copula_cdf_batch, "t-Copula 批量CDF计算", "u1", "u2", "rho", "df")
{
    // t_cdf_batch already takes (u1, u2, rho, df), so it is passed to batch without a wrapping
    // lambda.
    return batch(args, cop::t_cdf_batch);
}

QV_FUNCTION(t_copula_sample_py, "t-Copula 采样", "rho", "df", "n")
{
    const double rho = args.get<double>(0), df = args.get<double>(1);
    // The count is validated with the same 16-bytes-per-pair rule as the other samplers.
    const auto n = draw_count(args, 2);
    return pairs(cop::t_sample(rho, df, n));
}

QV_FUNCTION(t_copula_estimate, "t-Copula 参数估计 (返回rho, 使用固定df)", "x", "y")
{
    // This calls the same estimator as gaussian_copula_estimate, so it returns the same rho; no
    // degrees of freedom are estimated.
    return estimate(args, cop::elliptical_estimate);
}

// ---------------------------------------------------------------- Clayton and Gumbel

QV_FUNCTION(clayton_copula_cdf_py, "Clayton Copula CDF", "u1", "u2", "theta")
{
    return point(args, cop::clayton_copula_cdf);
}

QV_FUNCTION(clayton_copula_pdf_py, "Clayton Copula PDF", "u1", "u2", "theta")
{
    return point(args, cop::clayton_copula_pdf);
}

QV_FUNCTION(clayton_copula_cdf_batch, "Clayton Copula 批量CDF计算", "u1", "u2", "theta")
{
    return batch(args, [](cop::Sample a, cop::Sample b, double t, double) { return cop::clayton_cdf_batch(a, b, t); });
}

QV_FUNCTION(clayton_copula_sample_py, "Clayton Copula 采样", "theta", "n")
{
    return draws(args, cop::clayton_sample);
}

QV_FUNCTION(clayton_copula_estimate, "Clayton Copula 参数估计", "x", "y")
{
    return estimate(args, cop::clayton_estimate);
}

QV_FUNCTION(clayton_lower_tail_dependence_py, "Clayton Copula 下尾依赖系数", "theta")
{
    // theta goes to the routine unchecked; the value range is whatever
    // clayton_lower_tail_dependence gives for it.
    return py::from(cop::clayton_lower_tail_dependence(args.get<double>(0)));
}

QV_FUNCTION(gumbel_copula_cdf_py, "Gumbel Copula CDF", "u1", "u2", "theta")
{
    return point(args, cop::gumbel_copula_cdf);
}

QV_FUNCTION(gumbel_copula_pdf_py, "Gumbel Copula PDF", "u1", "u2", "theta")
{
    return point(args, cop::gumbel_copula_pdf);
}

QV_FUNCTION(gumbel_copula_cdf_batch, "Gumbel Copula 批量CDF计算", "u1", "u2", "theta")
{
    return batch(args, [](cop::Sample a, cop::Sample b, double t, double) { return cop::gumbel_cdf_batch(a, b, t); });
}

QV_FUNCTION(gumbel_copula_sample_py, "Gumbel Copula 采样", "theta", "n")
{
    return draws(args, cop::gumbel_sample);
}

QV_FUNCTION(gumbel_copula_estimate, "Gumbel Copula 参数估计", "x", "y")
{
    return estimate(args, cop::gumbel_estimate);
}

QV_FUNCTION(gumbel_upper_tail_dependence_py, "Gumbel Copula 上尾依赖系数", "theta")
{
    return py::from(cop::gumbel_upper_tail_dependence(args.get<double>(0)));
}

// ---------------------------------------------------------------- tails, joint estimates, comparison

QV_FUNCTION(empirical_tail_dependence,
            "非参数尾部依赖估计的Python接口。\n\n"
            "x, y: 连续的一维float64数组 (取前 min(len) 个观测); q: 尾部分位数, 须在(0, 1)内, 默认0.1。\n"
            "返回 {\"lower_tail\", \"upper_tail\", \"quantile\"}; 空数组的两个尾部值为NaN。",
            "x", "y", py::dflt("q"))
{
    const SeriesPair xy(args);
    // q defaults to 0.1 when omitted. Its (0, 1) rule is not checked here, so any error from
    // empirical_tail_dependence comes back through py::check.
    const double q = args.get_or<double>(2, 0.1);
    const auto [x, y] = xy.samples();
    const auto t = py::check(cop::empirical_tail_dependence(x, y, q));
    py::Dict d;
    // quantile echoes the q actually used, which is the default 0.1 when the caller gave none.
    d.set("lower_tail", t.lower).set("upper_tail", t.upper).set("quantile", q);
    return std::move(d).obj();
}

QV_FUNCTION(estimate_all_copulas,
            "一次性估计所有Copula参数 (增强版, 包含非参数尾部依赖)。\n\n"
            "返回 kendall_tau, gaussian_rho, t_rho, clayton_theta, gumbel_theta, clayton_lower_tail_param, "
            "gumbel_upper_tail_param, empirical_lower_tail, empirical_upper_tail, quantile; q 须在(0, 1)内。",
            "x", "y", py::dflt("q"))
{
    const SeriesPair xy(args);
    // q follows the same default and is checked the same way as in empirical_tail_dependence.
    const double q = args.get_or<double>(2, 0.1);
    const auto [x, y] = xy.samples();
    // All the estimates come from one call, so they share one NaN check and one q check on the
    // paired prefix.
    const auto e = py::check(cop::estimate_all_copulas(x, y, q));
    py::Dict d;
    d.set("kendall_tau", e.kendall_tau)
        .set("gaussian_rho", e.gaussian_rho)
        .set("t_rho", e.t_rho)
        .set("clayton_theta", e.clayton_theta)
        .set("gumbel_theta", e.gumbel_theta)
        .set("clayton_lower_tail_param", e.clayton_lower_tail_param)
        .set("gumbel_upper_tail_param", e.gumbel_upper_tail_param)
        .set("empirical_lower_tail", e.empirical_lower_tail)
        .set("empirical_upper_tail", e.empirical_upper_tail)
        .set("quantile", q);
    return std::move(d).obj();
}

QV_FUNCTION(copula_analysis,
            "Copula 模型比较: 由 Kendall's tau 估计五类二元 Copula 并按 AIC 选出最优模型。\n\n"
            "模型: Gaussian, t-Copula (df 为 None 时在 3/5/10/20/50 中按 AIC 自动选择), Frank, Clayton, Gumbel; "
            "tau <= 0 时 Clayton 与 Gumbel 改用翻转 x 坐标的 90 度旋转版本 (Rotated-Clayton-90, Rotated-Gumbel-90)。\n"
            "似然在秩伪观测 (秩/(n+1)) 上计算, 每个观测的对数密度限制在 [-100, 100]。\n\n"
            "x, y: 连续的一维float64数组, len(y) >= len(x); q: 尾部分位数, 须在(0, 1)内, 默认0.1; "
            "df: t-Copula 自由度, None 为自动。\n\n"
            "返回 {\"params\", \"estimates\", \"evaluation\"}:\n"
            "params: quantile (q), t_df_auto (是否自动选择df), t_df (所用自由度), n_samples (样本数)。\n"
            "estimates: gaussian_rho / t_rho (sin(pi*tau/2), 限制在 [-0.9999, 0.9999]) 及对数似然; frank_theta 及对数似然; "
            "clayton_type, clayton_theta (>= 0.01), 对数似然, clayton_tail_dependence (2^(-1/theta), 0~1); "
            "gumbel_type, gumbel_theta (>= 1), 对数似然, gumbel_tail_dependence (2-2^(1/theta), 0~1); "
            "empirical_lower_tail / empirical_upper_tail (同向尾部依赖, 0~1); "
            "empirical_cross_lower_tail (X高Y低) / empirical_cross_upper_tail (X低Y高), 0~1, 空样本为NaN。\n"
            "evaluation: 各模型 AIC (t-Copula 为 4-2LL, 其余 2-2LL, 无有效观测时为 inf); best_copula (AIC最小者, "
            "相同则按 Gaussian, t, Frank, Clayton, Gumbel 顺序); best_aic; best_avg_loglik (最优模型对数似然/n); "
            "tail_asymmetry (tau>0: 下尾-上尾; tau<=0: 交叉下尾-交叉上尾); tail_type (八种尾部类型之一)。",
            "x", "y", py::dflt("q"), py::opt("df"))
{
    const SeriesPair xy(args);
    const double q = args.get_or<double>(2, 0.1);
    // When df is absent, copula_analysis gets nullopt and picks the degrees of freedom itself; any
    // given value is used as the fixed df.
    const std::optional<double> df = args.get_opt<double>(3);
    const auto [x, y] = xy.samples();
    const auto r = py::check(cop::copula_analysis(x, y, q, df));
    py::Dict result, params, est, eval;
    params.set("quantile", r.quantile)
        .set("t_df_auto", r.t_df_auto)
        .set("t_df", r.t_df)
        .set("n_samples", static_cast<unsigned long long>(r.n_samples));
    est.set("gaussian_rho", r.gaussian_rho)
        .set("gaussian_log_likelihood", r.gaussian_log_likelihood)
        .set("t_rho", r.t_rho)
        .set("t_log_likelihood", r.t_log_likelihood)
        .set("frank_theta", r.frank_theta)
        .set("frank_log_likelihood", r.frank_log_likelihood)
        .set("clayton_type", r.clayton_type)
        .set("clayton_theta", r.clayton_theta)
        .set("clayton_log_likelihood", r.clayton_log_likelihood)
        .set("clayton_tail_dependence", r.clayton_tail_dependence)
        .set("gumbel_type", r.gumbel_type)
        .set("gumbel_theta", r.gumbel_theta)
        .set("gumbel_log_likelihood", r.gumbel_log_likelihood)
        .set("gumbel_tail_dependence", r.gumbel_tail_dependence)
        .set("empirical_lower_tail", r.empirical_lower_tail)
        .set("empirical_upper_tail", r.empirical_upper_tail)
        .set("empirical_cross_lower_tail", r.empirical_cross_lower_tail)
        .set("empirical_cross_upper_tail", r.empirical_cross_upper_tail);
    eval.set("gaussian_aic", r.gaussian_aic)
        .set("t_aic", r.t_aic)
        .set("frank_aic", r.frank_aic)
        .set("clayton_aic", r.clayton_aic)
        .set("gumbel_aic", r.gumbel_aic)
        .set("best_copula", r.best_copula)
        .set("best_aic", r.best_aic)
        .set("best_avg_loglik", r.best_avg_loglik)
        .set("tail_asymmetry", r.tail_asymmetry)
        .set("tail_type", r.tail_type);
    // The three builders are moved into result once filled, so none of them is used after this
    // point.
    result.set_object("params", std::move(params).obj());
    result.set_object("estimates", std::move(est).obj());
    result.set_object("evaluation", std::move(eval).obj());
    return std::move(result).obj();
}
