"""Agent trading features: FIFO lots and per-fill rows, windows, impacts, the time grid, the parameter axis,
names and argument checks."""
import numpy as np
import pandas as pd
import pytest

import quelvan as q

NS = 1_000_000_000
T0 = 1_700_000_000 * NS


def market(times_s, prices=None, volumes=None, flags=None):
    n = len(times_s)
    ts = (T0 + np.round(np.asarray(times_s, dtype=np.float64) * NS)).astype(np.int64)
    prices = np.full(n, 10.0) if prices is None else np.asarray(prices, dtype=np.float64)
    volumes = np.full(n, 100.0) if volumes is None else np.asarray(volumes, dtype=np.float64)
    flags = np.full(n, 66, dtype=np.int32) if flags is None else np.asarray(flags, dtype=np.int32)
    return dict(market_timestamps=ts, market_prices=prices, market_volumes=volumes,
                market_turnovers=prices * volumes, market_flags=flags,
                bid_order_ids=np.arange(n, dtype=np.int64) * 3, ask_order_ids=np.arange(n, dtype=np.int64))


def single(m, idx, dirs, vols, **kw):
    r = q.compute_agent_trading_features(**m, agent_market_indices=np.asarray(idx, dtype=np.uint64),
                                         agent_directions=np.asarray(dirs, dtype=np.int32),
                                         agent_volumes=np.asarray(vols, dtype=np.float64), **kw)
    return pd.DataFrame(r[0], columns=r[1]), pd.DataFrame(r[2], columns=r[3]), r


def multi(m, agents, target, **kw):
    return q.compute_agent_trading_features_multi(
        **m, all_agent_market_indices=[np.asarray(a[0], dtype=np.uint64) for a in agents],
        all_agent_directions=[np.asarray(a[1], dtype=np.int32) for a in agents],
        all_agent_volumes=[np.asarray(a[2], dtype=np.float64) for a in agents], target_agent_idx=target, **kw)


# ---------------------------------------------------------------- lots and PnL

def test_buy_then_larger_sell_realises_and_opens_a_short_lot():
    m = market([0, 1], prices=[10.0, 11.0])
    ev, _, _ = single(m, [0, 1], [66, 83], [100, 150])
    assert ev["current_position"].tolist() == [100.0, -50.0]
    # realised 100 and the short lot marked at its own price: total PnL 100 over notional 1000 + 1650
    assert ev["cumulative_return"].iloc[1] == pytest.approx(100.0 / 2650.0)
    assert ev["profit_concentration"].iloc[1] == 1.0
    assert ev["cumulative_volume"].tolist() == [100.0, 250.0]


def test_sell_closes_lots_first_in_first_out():
    m = market([0, 10, 20, 30], prices=[10.0, 12.0, 11.0, 11.0])
    ev, _, _ = single(m, [0, 1, 2, 3], [66, 66, 83, 32], [50, 50, 60, 7])
    # +50 on the first lot, -10 on ten of the second: realised 40; 40 left at 12.0 opened at 10 s
    assert ev["current_position"].tolist() == [50.0, 100.0, 40.0, 40.0]
    # realised 40 plus the open lot marked at 11.0 (-40): total PnL 0, after a peak of 100 at the second fill
    assert ev["cumulative_return"].iloc[2] == pytest.approx(0.0, abs=1e-15)
    assert ev["max_drawdown"].iloc[2] == pytest.approx(100.0)
    assert ev["max_drawdown_duration"].iloc[2] == 10 * NS
    # at 30 s the remaining lot has been held 20 s
    assert ev["avg_holding_duration"].iloc[3] == pytest.approx(20 * NS)
    # a fill without a direction moves no lot and has no signed volume, but counts its volume
    assert ev["signed_volume"].iloc[3] == 0.0 and ev["cumulative_volume"].iloc[3] == 167.0


def test_single_buy_row():
    m = market([0, 1, 2], prices=[10.0, 10.5, 11.0])
    ev, grid, r = single(m, [1], [66], [100])
    row = ev.iloc[0]
    assert row["current_position"] == 100 and row["profit_concentration"] == 0 and row["gain_loss_ratio"] == 1.0
    assert row["sharpe_ratio"] == 0 and row["sortino_ratio"] == 0 and row["trading_density"] == 0
    assert row["exposure_utilization"] == 1.0 and row["excess_return"] == 0
    assert row["sync_rate_same_direction"] == 1.0
    assert r[4].shape == (1, 0) and r[5] == []
    assert grid.shape == (1, 11) and grid["trade_count"].iloc[0] == 1 and grid["buy_ratio"].iloc[0] == 1.0
    assert grid["cum_volume_delta"].iloc[0] == 100.0


@pytest.mark.parametrize("count,expected", [(10, 0.1), (11, 2 / 11)])
def test_profit_concentration_takes_the_top_tenth(count, expected):
    n = 2 * count
    prices = [10.0, 11.0] * count
    m = market(np.arange(n), prices=prices)
    ev, _, _ = single(m, np.arange(n), [66, 83] * count, [1.0] * n)
    assert ev["profit_concentration"].iloc[-1] == pytest.approx(expected)


def test_price_deviation_against_mean_price_when_nothing_traded():
    m = market([0, 1, 2], prices=[10.0, 20.0, 30.0], volumes=[0.0, 0.0, 0.0])
    ev, _, _ = single(m, [0], [66], [1])
    assert ev["price_deviation"].iloc[0] == pytest.approx((10 - 20) / 20)


# ---------------------------------------------------------------- windows and impacts

def test_windows_include_both_bounds_and_exclude_the_fill():
    m = market([0, 10, 20], prices=[10.0, 11.0, 12.1])
    ev, _, _ = single(m, [1], [66], [1], window_ms=10_000)
    assert ev["pre_trade_count"].iloc[0] == 1 and ev["post_trade_count"].iloc[0] == 1
    ev, _, _ = single(m, [0], [66], [1], window_ms=10_000)
    assert ev["pre_trade_count"].iloc[0] == 0 and ev["pre_trade_volatility"].iloc[0] == 0
    assert ev["post_trade_count"].iloc[0] == 1


def test_post_trade_volatility_and_trend_match_numpy():
    prices = [10.0, 10.2, 10.1, 10.5, 10.4, 10.6, 99.0]
    m = market([0, 1, 2, 3, 4, 5, 50], prices=prices)
    ev, _, _ = single(m, [0], [83], [1], window_ms=5_000)
    window = np.array(prices[1:6])
    assert ev["post_trade_volatility"].iloc[0] == pytest.approx(np.std(np.diff(np.log(window))))
    assert ev["post_trade_price_trend"].iloc[0] == pytest.approx((10.6 - 10.2) / 10.2)
    assert ev["post_trade_count"].iloc[0] == 5


def test_forward_impacts_and_last_trade():
    m = market([0, 0.5, 1.0, 3.0, 6.0], prices=[10.0, 10.1, 10.2, 10.3, 9.0])
    ev, _, _ = single(m, [0, 4], [83, 66], [1, 1])
    assert ev["impact_inst_1s"].iloc[0] == pytest.approx(-(10.2 - 10) / 10)
    assert ev["impact_inst_5s"].iloc[0] == pytest.approx(-(9.0 - 10) / 10)
    i1, i5 = ev["impact_inst_1s"].iloc[0], ev["impact_inst_5s"].iloc[0]
    assert ev["impact_reversion_5s"].iloc[0] == pytest.approx((i1 - i5) / i1)
    assert ev["impact_inst_1s"].iloc[1] == 0 and ev["impact_inst_5s"].iloc[1] == 0
    assert ev["order_id_diff"].tolist() == [0.0, 8.0]


def test_gaps_runs_and_burstiness():
    m = market([0, 1, 2, 3, 4])
    ev, _, _ = single(m, [0, 1, 1, 3], [66, 66, 83, 83], [1, 1, 1, 1])
    assert ev["inter_trade_dt_ns"].tolist() == [0, NS, 0, 2 * NS]
    assert ev["direction_flip"].tolist() == [0, 0, 1, 0]
    assert ev["run_length_same_direction"].tolist() == [1, 2, 1, 2]
    gaps = np.array([NS, 0, 2 * NS], dtype=float)
    for k in range(1, 4):
        g = gaps[:k]
        mu, sd = g.mean(), (g.std() if k > 1 else 0.0)
        assert ev["burstiness_running"].iloc[k] == pytest.approx((sd - mu) / (mu + sd))
    m = market([0, 1, 2, 3])
    ev, _, _ = single(m, [0, 1, 2, 3], [66] * 4, [1] * 4)
    assert ev["burstiness_running"].tolist() == [0, -1, -1, -1]


# ---------------------------------------------------------------- time grid

def test_grid_of_three_fills_over_three_seconds():
    m = market([0.2, 0.7, 2.1], flags=[66, 66, 83])
    ev, grid, _ = single(m, [0, 1, 2], [66, 83, 66], [10, 20, 30], grid_ms=1000)
    assert len(grid) == 3
    assert grid["grid_timestamp"].tolist() == [T0, T0 + NS, T0 + 2 * NS]
    assert grid["trade_count"].tolist() == [2, 0, 1]
    assert grid["trade_density"].tolist() == [2.0, 0.0, 1.0]
    assert grid["position_last"].iloc[1] == ev["current_position"].iloc[1]
    assert grid["cum_return_delta"].iloc[1] == 0 and grid["cum_volume_delta"].iloc[1] == 0
    assert grid["cum_volume_delta"].sum() == 60.0
    assert grid["flip_rate"].iloc[0] == 1.0 and grid["buy_ratio"].iloc[0] == 0.5


def test_grid_bucket_count_is_capped():
    m = market([0, 3000])  # fifty minutes
    with pytest.raises(ValueError, match="超过上限 2000000"):
        single(m, [0, 1], [66, 83], [1, 1], grid_ms=1)
    _, grid, _ = single(m, [0, 1], [66, 83], [1, 1], grid_ms=10)
    assert len(grid) == 300_001


def test_grid_start_rounds_down_for_negative_times():
    ts = np.array([-1500, -500], dtype=np.int64) * 1_000_000  # nanoseconds by the unit rule's step
    m = dict(market([0, 1]), market_timestamps=ts)
    _, grid, _ = single(m, [0, 1], [66, 66], [1, 1], grid_ms=1000)
    assert grid["grid_timestamp"].tolist() == [-2 * NS, -NS]


def test_millisecond_and_nanosecond_days_agree():
    rng = np.random.default_rng(4)
    secs = np.sort(rng.uniform(0, 3600, 300)).round(3)
    m_ns = market(secs, prices=10 + rng.normal(0, 0.1, 300), flags=rng.choice([66, 83], 300))
    ms = T0 // 1_000_000 + np.round(secs * 1000).astype(np.int64)
    m_ns["market_timestamps"] = ms * 1_000_000
    m_ms = dict(m_ns, market_timestamps=ms)
    idx = np.sort(rng.choice(300, 40, replace=False))
    dirs, vols = rng.choice([66, 83], 40), rng.uniform(1, 9, 40)
    a = single(m_ns, idx, dirs, vols)[2]
    b = single(m_ms, idx, dirs, vols)[2]
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(a[2], b[2])


# ---------------------------------------------------------------- several agents

def test_parameter_axis_orders_agents_by_parameter():
    m = market(np.arange(10))
    agents = [([2], [66], [3.0]), ([2], [66], [1.0]), ([2], [83], [2.0])]
    r = multi(m, agents, 0, all_agent_params=[3.0, 1.0, 2.0])
    axis = pd.DataFrame(r[4], columns=r[5])
    # order 1, 2, 0: flows 1, -2, 3 -> one down then one up step
    assert axis["param_monotonicity_signed_flow"].iloc[0] == 0.5
    assert axis["param_turning_points_signed_flow"].iloc[0] == 1
    xs, ys = np.array([1.0, 2.0, 3.0]), np.array([1.0, -2.0, 3.0])
    assert axis["param_slope_signed_flow"].iloc[0] == pytest.approx(np.polyfit(xs, ys, 1)[0])
    assert axis["param_curvature_signed_flow"].iloc[0] == pytest.approx((5 - (-3)) / 1)
    assert axis["target_flow_rank"].iloc[0] == 1.0
    assert axis["crowding_index_same_direction"].iloc[0] == pytest.approx(2 / 3)
    assert axis["param_dispersion_signed_flow"].iloc[0] == pytest.approx(np.std([3.0, 1.0, -2.0]))


def test_parameter_axis_without_params_uses_input_order_and_even_spacing():
    m = market(np.arange(10))
    agents = [([2], [66], [0.0]), ([2], [66], [1.0]), ([2], [66], [4.0])]
    axis = pd.DataFrame(*multi(m, agents, 1)[4:6][::-1][::-1][:1], columns=q.get_agent_param_axis_feature_names())
    assert axis["param_slope_signed_flow"].iloc[0] == pytest.approx(2.0)
    assert axis["param_curvature_signed_flow"].iloc[0] == pytest.approx(2.0)
    flat = [([2], [66], [1.0]), ([2], [66], [1.0]), ([2], [66], [2.0])]
    axis = pd.DataFrame(multi(m, flat, 0)[4], columns=q.get_agent_param_axis_feature_names())
    assert axis["param_monotonicity_signed_flow"].iloc[0] == 1.0
    assert axis["param_turning_points_signed_flow"].iloc[0] == 0
    axis = pd.DataFrame(multi(m, flat, 0, all_agent_params=[1.0, 1.0, 5.0])[4],
                        columns=q.get_agent_param_axis_feature_names())
    # equal parameters keep input order
    assert axis["param_monotonicity_signed_flow"].iloc[0] == 1.0


def test_followers_sync_and_single_agent_axis():
    m = market(np.arange(10))
    # window 2000 ms: [t-1 s, t+1 s]; agent 1 first trades exactly at t -> follower; agent 2 before t -> leader
    agents = [([4], [66], [1.0]), ([4, 5], [66, 66], [1.0, 1.0]), ([3], [83], [1.0]), ([7], [83], [1.0])]
    r = multi(m, agents, 0, window_ms=2000)
    axis = pd.DataFrame(r[4], columns=r[5])
    assert axis["lead_lag_score"].iloc[0] == 0.5
    assert axis["active_agent_ratio"].iloc[0] == 0.75
    ev = pd.DataFrame(r[0], columns=r[1])
    # agents 1 (buys in window) considered and synced; agents 2 and 3 never buy: passed over
    assert ev["sync_rate_same_direction"].iloc[0] == 1.0
    r = multi(m, [([4], [66], [1.0]), ([4], [83], [1.0])], 0)
    assert pd.DataFrame(r[0], columns=r[1])["sync_rate_same_direction"].iloc[0] == 0.0
    r = multi(m, [([4, 6], [66, 83], [1.0, 1.0])], 0)
    axis = pd.DataFrame(r[4], columns=r[5])
    assert axis["active_agent_ratio"].tolist() == [1.0, 1.0]
    assert axis["target_flow_rank"].tolist() == [1.0, 1.0]
    assert (axis[["lead_lag_score", "param_slope_signed_flow", "param_dispersion_signed_flow"]] == 0).all().all()
    assert (pd.DataFrame(r[0], columns=r[1])["sync_rate_same_direction"] == 0).all()


# ---------------------------------------------------------------- names and errors

def test_names_match_the_computed_columns():
    m = market(np.arange(5))
    ev, grid, r = single(m, [0, 2], [66, 83], [1, 1])
    assert q.get_agent_feature_names() == r[1] and len(r[1]) == 32
    assert r[1][0] == "timestamp" and r[1][23] == "inter_trade_dt_ns"
    assert q.get_agent_time_grid_feature_names() == r[3] and len(r[3]) == 11
    rm = multi(m, [([0], [66], [1.0]), ([1], [83], [1.0])], 1)
    assert rm[1] == r[1] and rm[3] == r[3]
    assert q.get_agent_param_axis_feature_names() == rm[5] and len(rm[5]) == 13 and rm[5][0] == "timestamp"
    assert rm[0].shape == (1, 32) and rm[4].shape == (1, 13)
    assert q.get_agent_feature_names() is not q.get_agent_feature_names()


M5 = market(np.arange(5))


@pytest.mark.parametrize("kw,exc,msg", [
    (dict(market_timestamps=np.array([], dtype=np.int64)), ValueError, "市场数据为空"),
    (dict(ask_order_ids=np.arange(4, dtype=np.int64)), ValueError,
     "市场数组长度不一致：timestamps/prices/volumes/turnovers/flags/bid_order_ids/ask_order_ids 必须等长"),
    (dict(window_ms=0, grid_ms=0), ValueError, "window_ms 必须为正数"),
    (dict(grid_ms=-1), ValueError, "grid_ms 必须为正数"),
    (dict(window_ms=None), TypeError, "window_ms"),
    (dict(agent_market_indices=np.array([3, 1], dtype=np.uint64)), ValueError, "Agent的 market_indices 必须按升序排列"),
    (dict(agent_market_indices=np.array([], dtype=np.uint64), agent_directions=np.array([], dtype=np.int32),
          agent_volumes=np.array([])), ValueError, "Agent交易数据为空"),
    (dict(agent_market_indices=np.array([0, 5], dtype=np.uint64)), ValueError, "Agent交易索引 5 超出市场数据范围"),
    (dict(agent_volumes=np.ones(3)), ValueError, "Agent的 market_indices/directions/volumes 长度必须一致"),
    (dict(market_prices=np.ones(10)[::2]), TypeError, "The given array is not contiguous"),
    (dict(agent_volumes=np.ones(4)[::2]), TypeError, "The given array is not contiguous"),
    (dict(agent_market_indices=np.array([0, 1], dtype=np.int64)), TypeError, "agent_market_indices"),
])
def test_single_agent_errors(kw, exc, msg):
    a = dict(M5, agent_market_indices=np.array([0, 1], dtype=np.uint64),
             agent_directions=np.array([66, 83], dtype=np.int32), agent_volumes=np.ones(2))
    a.update(kw)
    with pytest.raises(exc) as e:
        q.compute_agent_trading_features(**a)
    assert msg in str(e.value)


@pytest.mark.parametrize("agents,target,kw,exc,msg", [
    ([], 0, {}, ValueError, "没有Agent数据"),
    ([([0], [66], [1.0])] * 2, 2, {}, ValueError, "目标Agent索引 2 超出范围"),
    ([([0], [66], [1.0])] * 2, -1, {}, OverflowError, ""),
    ([([0], [66], [1.0]), ([0], [66], [1.0]), ([3, 1], [66, 66], [1.0, 1.0])], 0, {}, ValueError,
     "Agent 2的 market_indices 必须按升序排列"),
    ([([0], [66], [1.0])] * 3, 0, dict(all_agent_params=[1.0, 2.0]), ValueError,
     "all_agent_params 长度必须与Agent数量一致"),
    ([([0], [66], [1.0])], 0, dict(param_window_ms=0), ValueError, "param_window_ms 必须为正数"),
])
def test_multi_agent_errors(agents, target, kw, exc, msg):
    with pytest.raises(exc) as e:
        multi(M5, agents, target, **kw)
    assert msg in str(e.value)


def test_multi_agent_list_lengths_and_none_params():
    with pytest.raises(ValueError, match="列表长度必须一致"):
        q.compute_agent_trading_features_multi(**M5, all_agent_market_indices=[np.array([0], dtype=np.uint64)],
                                               all_agent_directions=[], all_agent_volumes=[np.ones(1)],
                                               target_agent_idx=0)
    a = multi(M5, [([0], [66], [1.0]), ([1], [83], [1.0])], 0, all_agent_params=None)
    b = multi(M5, [([0], [66], [1.0]), ([1], [83], [1.0])], 0)
    np.testing.assert_array_equal(a[4], b[4])


def test_nan_parameters_and_values_do_not_crash():
    m = market(np.arange(6), prices=[10, np.nan, 10, np.inf, 0.0, -1.0])
    r = multi(m, [([0, 1], [66, 83], [np.nan, 1.0]), ([2, 3, 4], [83, 66, 83], [1.0, 2.0, 3.0])], 1,
              all_agent_params=[np.nan, 1.0])
    assert r[0].shape == (3, 32) and r[4].shape == (3, 13)
