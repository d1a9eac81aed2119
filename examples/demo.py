"""A researcher's first minutes with quelvan, on small generated data."""
import inspect

import quelvan

print(f"quelvan: {len(quelvan.__all__)} functions and classes")

# Every function documents its signature; defaults show as "...".
print("sum_as_string(2, 3) =", quelvan.sum_as_string(2, 3))
print("signature:", inspect.signature(quelvan.sum_as_string))
help(quelvan.sum_as_string)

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
