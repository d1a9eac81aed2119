"""A researcher's first minutes with quelvan, on small generated data."""
import inspect

import quelvan

print(f"quelvan: {len(quelvan.__all__)} functions and classes")

# Every function documents its signature; defaults show as "...".
print("sum_as_string(2, 3) =", quelvan.sum_as_string(2, 3))
print("signature:", inspect.signature(quelvan.sum_as_string))
help(quelvan.sum_as_string)

# ---- Correlation matrices and cross-sectional statistics ------------------------------------------------
import numpy as np  # noqa: E402

rng = np.random.default_rng(42)
market = rng.standard_normal((240, 1)) * 0.01  # a common minute factor
returns = market + rng.standard_normal((240, 30)) * 0.01  # 240 minutes x 30 stocks
returns[rng.random(returns.shape) < 0.02] = np.nan  # a few missing minutes
corr = quelvan.fast_correlation_matrix(returns, min_periods=100)
off = corr[~np.eye(30, dtype=bool)]
print(f"correlation matrix {corr.shape}: mean off-diagonal {np.nanmean(off):.3f}, range [{off.min():.3f}, {off.max():.3f}]")
mean, top3, skew = quelvan.topk_corr_matrix(returns, returns, 0, 5, 30, 3, True)
print(f"minute 239, stock 0 vs the 5 best movers of the minute: mean {mean[239, 0]:.3f}, top-3 mean "
      f"{top3[239, 0]:.3f}, skew {skew[239, 0]:.3f}")
print("rolling mean of the 30-minute correlation matrix, last 3 minutes:",
      np.round(quelvan.rolling_correlation_mean(returns, 30)[-3:], 3))

# ---- Series statistics: a regression, a rank and a rolling volatility on a generated price series
import numpy as np  # noqa: E402

rng = np.random.default_rng(42)
prices = 10.0 * np.exp(np.cumsum(rng.normal(0.0005, 0.01, size=500)))
market = np.cumsum(rng.normal(size=500))
factors = np.column_stack([market, rng.normal(size=500)])
coef = quelvan.ols(factors, np.log(prices))
print("ols [intercept, beta1, beta2, R^2] =", np.round(coef, 4))
print("rank of the last 5 prices (average ties):", quelvan.pandas_series_rank(prices[-5:]))
vol = quelvan.rolling_volatility(prices, 20, 1)
print("20-point rolling volatility, last 3:", np.round(vol[-3:], 5))
trend = quelvan.hmm_trend_prediction(list(prices))
print(trend, "last filtered state [down, flat, up]:", np.round(trend.updated_state_probs[-1], 3))
