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

# ---- Information and complexity of the same generated price series
returns = np.diff(np.log(prices))
print("LZ complexity of the returns (tertile symbols, normalised):",
      round(quelvan.lz_complexity(returns, quantiles=[1 / 3, 2 / 3]), 4))
print("Shannon entropy of the returns in 10 equal-width bins:",
      round(quelvan.calculate_binned_entropy_1d(returns, 10), 4), "nats")
gp = quelvan.gp_correlation_dimension_auto(prices)
print(f"correlation dimension of the prices: {gp.d2_est:.3f} (delay {gp.tau}, embedding {gp.m}, "
      f"fit R^2 {gp.fit_r2:.3f})")
# ---- Backup result store: move an old version-2 backup to the compact chunked version 4.
import os
import struct
import tempfile

import numpy as np

with tempfile.TemporaryDirectory() as tmp:
    v2 = os.path.join(tmp, "old_run.bin")
    n = 3  # factors per row
    rng = np.random.default_rng(0)
    rows = b""
    codes = ["000001", "600000", "300750", "688981"]
    for i in range(40):
        code = codes[i % 4].encode()
        facs = rng.normal(size=n)
        rows += struct.pack("<qQqII", 20240102 + i // 4, 0, 1700000000000 + i, n, len(code))
        rows += code.ljust(32, b"\0") + struct.pack("<%dd" % n, *facs) + struct.pack("<I", 0)
    header = struct.pack("<8sIQIII32s", b"QVBACKUP", 2, 40, 68 + 8 * n, n, 0, bytes(32))
    with open(v2, "wb") as f:
        f.write(header + rows)
    print("v2 file:", os.path.getsize(v2), "bytes")
    print("rows converted to v3:", quelvan.convert_backup_v2_to_v3_inplace(v2))
    v4 = os.path.join(tmp, "old_run_v4.bin")
    print("rows converted to v4:", quelvan.convert_backup_v3_to_v4(v2, v4, batch_size=16))
    print("v3 file:", os.path.getsize(v2), "bytes; v4 file:", os.path.getsize(v4), "bytes")

    # Read it back: whole rows filtered by date and code, then one factor column.
    rows = quelvan.query_backup_fast(v4, dates=[20240103, 20240104], codes=["600000", "688981"])
    print("filtered rows:", list(zip(rows["date"].tolist(), rows["code"].tolist())))
    print("factor 1 of the filtered rows:", np.round(rows["factors"][:, 1], 3))
    col = quelvan.query_backup_single_column(v4, 2)
    print("factor 2, first rows:", col["code"][:4], np.round(col["factor"][:4], 3))

    # The column-block cache answers single-column reads without scanning the backup.
    info = quelvan.build_backup_column_block_cache_single_thread(v4, block_cols=2)
    print("cache:", {k: info[k] for k in ("record_count", "factor_count", "block_cols", "code_count", "rebuilt")})
    compact = quelvan.query_backup_single_column_compact_cached(v4, 2)
    codebook = quelvan.query_backup_codebook_cached(v4)
    dates = np.fromfile(os.path.join(info["cache_dir"], "dict_dates.bin"), dtype="<i8")

    # The wide date x stock layout of the Parquet export, built here with pandas.
    import pandas as pd

    suffix = {"0": ".SZ", "3": ".SZ", "4": ".BJ", "8": ".BJ", "6": ".SH", "9": ".SH"}
    names = {i: c + suffix.get(c[:1], "") for i, c in codebook.items()}
    long = pd.DataFrame({"date": dates[compact["date_id"]], "code": [names[i] for i in compact["code_id"].tolist()],
                         "value": compact["factor"]})
    wide = long.pivot_table(index="date", columns="code", values="value", aggfunc="last", sort=False)
    wide = wide.reindex(columns=[names[i] for i in sorted(names)]).reset_index()
    out = os.path.join(tmp, "factor_2.parquet")
    wide.to_parquet(out, index=False)
    print(pd.read_parquet(out).head())

# ---------------------------------------------------------------- parallel task runner
# A feature function runs over (date, code) tasks in long-lived child interpreters; every row goes to a
# backup file, so a second call runs only what is missing.
import os
import sys
import tempfile

os.environ.setdefault("PYTHON_INTERPRETER", sys.executable)


def day_features(date, code):
    import math
    seed = (date * 31 + int(code)) % 997
    return [math.sin(seed), math.cos(seed), seed / 997.0]


with tempfile.TemporaryDirectory() as tmp:
    backup = os.path.join(tmp, "features.bin")
    tasks = [[d, f"{c:06d}"] for d in (20240102, 20240103, 20240104) for c in range(1, 21)]
    first = quelvan.run_pools_queue(day_features, tasks, 4, backup, 3)
    again = quelvan.run_pools_queue(day_features, tasks, 4, backup, 3)  # resumes: nothing left to run
    print("run_pools_queue result:", first.shape, "columns: date, code, timestamp, 3 factors;",
          "second call:", again.shape)


# A per-date function returns one pandas Series per factor, indexed by stock code; every (date, code)
# becomes a row of the backup file.
def per_date_features(date):
    import numpy as np
    import pandas as pd
    codes = [f"{c:06d}" for c in range(1, 31)]
    rng = np.random.default_rng(date)
    ret = pd.Series(rng.normal(0, 0.02, len(codes)), index=codes)
    return [ret, ret.rank(pct=True)]


with tempfile.TemporaryDirectory() as tmp:
    backup = os.path.join(tmp, "per_date.bin")
    quelvan.run_pools_queue_date_only(per_date_features, [20240102, 20240103, 20240104], 2, backup, 2)
    rows = quelvan.run_pools_queue(day_features, [], 1, backup, 2)  # no task: reads the stored rows back
    print("run_pools_queue_date_only stored", rows.shape[0], "rows (3 dates x 30 codes)")

# ---- Tick-series analytics: DTW and half-extreme times on a generated stock-day ----
with tempfile.TemporaryDirectory() as root:
    level2_gen.make_tree(root, codes=("000001",), dates=(20240102,))
    os.environ["QUELVAN_LEVEL2_PATH"] = root
    ticks = quelvan.read_trade_fast("000001", 20240102)
    tick_ns = ticks[:, 0] * 1e9  # the tick functions take nanosecond times
    tick_px = ticks[:, 1].copy()
    half = len(tick_px) // 2
    morning, afternoon = tick_px[:half], tick_px[half:]
    print(f"DTW between the two halves of {len(tick_px)} trades: "
          f"{quelvan.dtw_distance(morning, afternoon):.3f} (fast {quelvan.fast_dtw_distance(morning, afternoon):.3f},"
          f" banded r=50 {quelvan.fast_dtw_distance(morning, afternoon, radius=50):.3f})")
    half_times = np.array(quelvan.find_half_extreme_time(tick_ns, tick_px, time_window=60.0))
    fast_times = np.array(quelvan.super_find_half_extreme_time(tick_ns, tick_px, time_window=60.0))
    print(f"seconds to half of the largest 60 s move: median {np.nanmedian(half_times):.1f} "
          f"(parallel search {np.nanmedian(fast_times):.1f}); first five {np.round(half_times[:5], 2).tolist()}")

# ---- Tick-series analytics: a PriceTree of a generated day, and where trades meet resting orders ----
# ---- Same-volume trade price statistics (a generated day) ------------------------------------------------
# For every trade, the mean and standard deviation of the prices of its nearest-in-time trades of the same
# volume, at ten neighbourhood sizes (1% ... 50%). The exact-volume versions compare consecutive trades of one
# volume, so the day goes in sorted by volume; the bucketed and order versions group for themselves.
import pathlib  # noqa: E402
import sys  # noqa: E402

import numpy as np  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
import level2_gen  # noqa: E402

tick_day = level2_gen.make_trade_day("000001", 20240102, n=5000, seed=3)
done = tick_day.flag != level2_gen.FLAG_CANCEL  # cancellations carry no price
tick_secs = (tick_day.exch_us[done] // 1_000_000).astype(np.int64)
price_tree = quelvan.PriceTree()
price_tree.build_tree(tick_secs, tick_day.price[done], tick_day.volume[done])
print(f"PriceTree of {done.sum()} trades (the time range prints in UTC):")
for label, text in price_tree.get_tree_statistics():
    print(f"  {label:<36} {text}")
print("  balance features:", price_tree.get_all_features()["balance"])

order_numbers = tick_day.bid_order[done]
new_high_changes = quelvan.calculate_shannon_entropy_change(
    tick_day.exch_us[done] * 1000.0, order_numbers, tick_day.volume[done], tick_day.price[done], 60.0)
print(f"order entropy change over the next minute at {np.isfinite(new_high_changes).sum()} new highs, "
      f"mean {np.nanmean(new_high_changes):+.4f} nats")
# ---- Dependence measures: copulas and mutual information ------------------------------------------------
import numpy as np  # noqa: E402

rng = np.random.default_rng(7)
# Two daily return series that fall together more than they rise together: a Clayton copula (lower-tail
# dependence) joined to fat-tailed Student-t margins.
u, v = map(np.array, quelvan.clayton_copula_sample_py(2.0, 2000))


def student_t4_quantile(p):
    """Quantile of Student's t with 4 degrees of freedom, in closed form (NumPy only)."""
    a = 4.0 * p * (1.0 - p)
    q = np.cos(np.arccos(np.sqrt(a)) / 3.0) / np.sqrt(a)
    return np.sign(p - 0.5) * 2.0 * np.sqrt(q - 1.0)


ret_a = 0.015 * student_t4_quantile(u)
ret_b = 0.020 * student_t4_quantile(v)
fit = quelvan.copula_analysis(ret_a, ret_b, 0.05)
ev, est = fit["evaluation"], fit["estimates"]
print(f"copula fit of two return series (n={fit['params']['n_samples']}): best {ev['best_copula']} "
      f"(AIC {ev['best_aic']:.1f}), Kendall's tau {quelvan.copula_kendall_tau(ret_a, ret_b):.3f}")
for family in ("gaussian", "t", "frank", "clayton", "gumbel"):
    print(f"  {family:<8} AIC {ev[family + '_aic']:10.1f}")
print(f"  Clayton theta {est['clayton_theta']:.3f}, lower-tail dependence {est['clayton_tail_dependence']:.3f}, "
      f"empirical lower/upper tail {est['empirical_lower_tail']:.3f}/{est['empirical_upper_tail']:.3f}: "
      f"{ev['tail_type']}")
print(f"mutual information (nats, k=3): {quelvan.mutual_information_knn_chebyshev(ret_a, ret_b):.4f} "
      f"(max norm), {quelvan.mutual_information_knn(ret_a, ret_b):.4f} (Euclidean)")
windows = np.lib.stride_tricks.sliding_window_view(ret_a, 250)[::250]
windows_b = np.lib.stride_tricks.sliding_window_view(ret_b, 250)[::250]
print("row-wise mutual information of 250-day windows:",
      np.round(quelvan.mutual_information_2d_knn_final(windows, windows_b), 3))
# ---- Stock-day feature sets: observable order metrics of one generated stock-day ----
with tempfile.TemporaryDirectory() as root:
    level2_gen.make_tree(root, codes=("600000", "600001", "600002", "600003"), dates=(20240102,),
                         n_trades=3000, n_snapshots=2400)
    os.environ["QUELVAN_LEVEL2_PATH"] = root
    groups = quelvan.py_compute_observable_order_metrics("600000", 20240102, {"drop_min": 3})
    for key, g in groups.items():
        rows = np.array(g["seg_flat"]).reshape(g["seg_rows"], g["ncols"])
        print(f"observable order metrics {key}: {g['seg_rows']} episodes x {g['ncols']} columns; "
              f"mean level-1 depth imbalance {np.nanmean(rows[:, 0]) if len(rows) else float('nan'):+.3f}")
    scalars, names, vectors, _ = quelvan.personalized_meeting_features(20240102, "600001", 4, "ret_corr")
    print(f"meeting features of 600001 among its 3 best return-correlated peers: "
          f"{names[1]} = {scalars[1]:.3f}, {len(vectors)} minute series of {len(vectors[0])}")
day = level2_gen.make_trade_day("000001", 20240102, n=20_000, seed=3)
sv_exchtime = (day.exch_us * 1000).astype(np.int64)  # nanoseconds
by_volume = np.lexsort((sv_exchtime, day.volume))
sv_args = [day.volume[by_volume], sv_exchtime[by_volume], day.price[by_volume], day.flag[by_volume]]
means, stds, names = quelvan.calculate_trade_price_statistics_by_volume(*sv_args, min_count=10, use_flag="same")
filled = ~np.isnan(means[:, 9])
print(f"same-volume price statistics: {means.shape}, {filled.mean():.0%} of trades have a {names[9]} value; "
      f"trade 0: {names[9]} = {means[0, 9]:.3f}, {names[19]} = {stds[0, 9]:.4f}")
b_means, _, _ = quelvan.calculate_trade_price_statistics_by_volume_bucketed(
    day.volume, sv_exchtime, day.price, day.flag, num_buckets=8)
o_means, o_stds, _ = quelvan.calculate_trade_price_statistics_by_volume_order_level(
    day.volume, sv_exchtime, day.price, day.flag, day.ask_order, day.bid_order, min_count=2)
print(f"bucketed (8 volume buckets): {np.mean(~np.isnan(b_means[:, 9])):.0%} of trades filled at 50%; "
      f"order level: {o_means.shape[0]} orders")
# ---- Order-id flow metrics: today's orders paired with yesterday's nearest order numbers (two generated days)
with tempfile.TemporaryDirectory() as root:
    level2_gen.make_tree(root, codes=("000001",), dates=(20240102, 20240103), n_trades=3000)
    os.environ["QUELVAN_LEVEL2_PATH"] = root
    yesterday = quelvan.read_trade_fast("000001", 20240102)
    today = quelvan.read_trade_fast("000001", 20240103)
    del os.environ["QUELVAN_LEVEL2_PATH"]
    values, names = quelvan.calculate_order_pair_metrics_more_v2(today, yesterday, 0.001)
    print(f"order pairs: {values.shape[0]} of today's orders found a partner among yesterday's "
          f"(tolerance 0.1% of the order number); {len(names)} columns, e.g. {names[:3]} ... {names[-1]}")
    table = dict(zip(names, values.T))
    print(f"  median |turnover diff| {np.median(table['abs_turnover_diff']):.0f}, median |time-of-day shift| "
          f"{np.nanmedian(table['abs_obs_displacement']):.3f}, mean trades per paired order "
          f"{table['trade_count'].mean():.2f}")
    check, _ = quelvan.verify_order_pair_metrics_more_v2(today, yesterday, 0.001)
    print("  the factor pipeline's form on the same trades gives the same table:",
          np.array_equal(check, values, equal_nan=True))
    print("  Hurst exponent (R/S) of today's prices:", round(quelvan.hurst_exponent_rs(today[:, 1].copy()), 3))
# ---- Factor pipeline: order-pair factors of 3 stock-days in quelvan_worker processes, into the shard stores ----
with tempfile.TemporaryDirectory() as root:
    days = [20240102, 20240103, 20240104]
    level2_gen.make_tree(os.path.join(root, "l2"), codes=("000001", "600000"), dates=days, n_trades=1500)
    os.environ["QUELVAN_LEVEL2_PATH"] = os.path.join(root, "l2")
    tasks = [[d, c] for d in days[1:] for c in ("000001", "600000")]
    store = os.path.join(root, "store")
    quelvan.run_factor_pipeline("order_pair_hm90", tasks, 2, os.path.join(root, "backup_hm90.bin"), 3740, days,
                                store_dir=store)
    del os.environ["QUELVAN_LEVEL2_PATH"]
    held = sum(quelvan.factor_store_v5_info(os.path.join(store, f"shard_{i}"))["record_count"] for i in range(8))
    print(f"factor pipeline: {held} rows of 3740 order-pair factors in the 8 date shards")
# ---- Point processes and rolling regressions: a Hawkes fit of generated trade times ----------------------
import numpy as np  # noqa: E402
import trade_gen  # noqa: E402  (tools/ is on the path)

g = np.random.default_rng(19)
trade_times = 34200.0 + trade_gen.hawkes_times(3000, 0.3, 0.9, 1.5, 19)   # seconds, from 09:30
trade_volumes = g.integers(1, 30, size=len(trade_times)) * 100.0
trade_prices = np.round(10 + np.cumsum(g.choice([-0.01, 0.0, 0.01], size=len(trade_times))), 2)
hk = quelvan.fit_hawkes_process(trade_times, trade_volumes)
print(f"Hawkes fit of {len(trade_times)} trades: mu {hk['mu']:.3f}/s, alpha {hk['alpha']:.3f}, "
      f"beta {hk['beta']:.3f}, branching ratio {hk['branching_ratio']:.3f}, half-life {hk['half_life']:.2f} s; "
      f"{len(hk['cluster_sizes'])} clusters, the largest {hk['cluster_sizes'].max()} trades")
# Started from the fitted triple, the price version gives the same fit plus each cluster's price change.
hp = quelvan.hawkes_event_indicators(trade_times, trade_volumes, trade_prices, (hk["mu"], hk["alpha"], hk["beta"]))
big = hk["cluster_sizes"][hp["cluster_assignments"]] >= 10
print(f"  mean |price change| of clusters of 10+ trades {np.abs(hp['cluster_price_changes'][big]).mean():.4f}, "
      f"of the others {np.abs(hp['cluster_price_changes'][~big]).mean():.4f}")
advice = quelvan.analyze_hawkes_indicators(hk["mu"], hk["alpha"], hk["beta"], hk["branching_ratio"],
                                           hk["mean_intensity"], hk["expected_cluster_size"], hk["half_life"],
                                           hk["cluster_sizes"])
print(f"  {advice['branching_level']}: {advice['memory_interpretation']}")
print(f"  {advice['overall_market_state']}")
# How well do a price series' own last values explain it? In-sample and one-step-ahead R² per lag order
# (the automatic ridge alpha is sized for values of order one and more, hence basis points).
mid = np.cumsum(g.normal(0, 0.01, 5000))
returns = 1e4 * (np.diff(mid) + 0.3 * np.concatenate([[0.0], np.diff(mid)[:-1]]))  # basis points
r2 = quelvan.rolling_lagged_regression_ridge_incremental(returns, 30, 5)
print(f"rolling lagged regression (30 past, 5 future, {r2.shape[1] // 2} lag orders): mean in-sample R² of lag 1 "
      f"{np.nanmean(r2[:, 0]):.3f}, lag 3 {np.nanmean(r2[:, 2]):.3f}; out-of-sample lag 1 "
      f"{np.nanmean(r2[:, r2.shape[1] // 2]):.3f}")
# ---- Order-book large-order events and limit-order lifecycles (a generated day with planted large orders) ----
import ala_day  # noqa: E402  (tools/ is on the path)

ala = ala_day.make_day(n_snaps=2000, n_trades=30_000, seed=1)
print(f"planted large resting orders (side, price, snapshots): "
      f"{[(s, p, f'{a}-{b}') for s, p, a, b in ala.planted[:4]]} ...")
events, names = quelvan.compute_allo_microstructure_features(*ala.columns, "horizontal", "both")
print(f"large-order events (horizontal criterion, both sides): {events.shape[0]} x {events.shape[1]}; "
      f"median {names[0]} {np.median(events[:, 0]):.2f}, median {names[2]} {np.median(events[:, 2]):.1f} s")
means, mean_names = quelvan.compute_allo_microstructure_features(*ala.columns, "tris", "tris")
print(f"combination means: {means.shape}, e.g. {mean_names[8 * 21]} = {means[0, 8 * 21]:.2f}")
per_combo, _ = quelvan.compute_allo_microstructure_features_tris_expanded_v3(*ala.columns)
print("price-anchored events per (mode, side) combination:", [len(m) for m in per_combo])
life = quelvan.reconstruct_limit_order_lifecycle_v2(ala.ticks, ala.snaps)
traced = life[life[:, 9] > 0]
print(f"limit-order lifecycles: {life.shape[0]} (snapshot, side, level) rows, {len(traced)} with consumed orders; "
      f"bid level 1 consumes {np.nanmean(life[(life[:, 1] == 0) & (life[:, 2] == 1), 3]):.0f} shares on average")
