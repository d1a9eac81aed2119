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
# ---- Level-2 data, joins and ranks (a generated two-stock, two-day tree) ----
import os  # noqa: E402
import pathlib  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402

import numpy as np  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
import level2_gen  # noqa: E402

with tempfile.TemporaryDirectory() as root:
    tree = level2_gen.make_tree(root, codes=("000001", "600000"), dates=(20240102, 20240103))
    os.environ["QUELVAN_LEVEL2_PATH"] = root
    trades = quelvan.read_trade_fast("000001", 20240102, with_afternoon_adjust=True)
    book = quelvan.read_market_fast("000001", 20240102)
    print(f"read_trade_fast: {trades.shape[0]} trades (time_sec, price, volume, turnover, flag, "
          f"bid_order, ask_order); first row {trades[0].tolist()}")
    print(f"read_market_fast: {len(book['time_sec'])} snapshots, best ask {book['ask_prcs'][0, 0]:.2f}")

    # Average price per flag, joined onto the trades by flag (66 buy, 83 sell).
    flags = np.array([[66.0, trades[trades[:, 4] == 66, 1].mean()],
                      [83.0, trades[trades[:, 4] == 83, 1].mean()]])
    (left_rows, right_rows), merged = quelvan.fast_merge(trades, flags, [4], [0], "left")
    print(f"fast_merge: {len(merged)} rows; row 0 -> flag table row {right_rows[0]}, "
          f"side mean price {merged[0][-1]:.3f}")

    # 60-second forward mean of the price, and ranks of each minute's prices across columns.
    fwd = quelvan.rolling_window_stat(trades[:, 0], trades[:, 1], 60.0, "mean", False)
    print(f"rolling_window_stat: next-minute mean after trade 0 = {fwd[0]:.3f}")
    table = trades[:12, 1:4].T.copy()
    print("rank_axis1 of (price, volume, turnover) x 12 trades:\n",
          quelvan.rank_axis1(table, method="min", ascending=False))
    del os.environ["QUELVAN_LEVEL2_PATH"]

print("jaccard_similarity:", quelvan.jaccard_similarity("平安银行 大幅 上涨", "平安银行 小幅 上涨"))
print("check_string_proximity('600036', '060036') =",
      quelvan.check_string_proximity("600036", "060036"))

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
