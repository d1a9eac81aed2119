"""Hidden-Markov trend prediction and its result type."""

import math

import numpy as np
import pytest

import quelvan as qv


def ieee_ln(a, b):
    if b == 0 or a <= 0 or b < 0 or math.isnan(a) or math.isnan(b):
        with np.errstate(all="ignore"):
            return float(np.log(np.float64(a) / np.float64(b)))
    return math.log(a / b)


def reference_hmm(p, window=30, slope_thr=0.0003, r2_thr=0.4, lr=0.1):
    """Plain transcription of the labelling, estimation and filtering rules."""
    n = len(p)
    L = int(max(0.3 * n, 3 * window))

    def regress(x, y):
        m = len(x)
        mx, my = sum(x) / m, sum(y) / m
        sxy = sum(a * b for a, b in zip(x, y))
        sxx = sum(a * a for a in x)
        slope = (sxy - (mx * m) * my) / (sxx - mx * (mx * m))
        ss_res = sum((b - (my + slope * a - slope * mx)) ** 2 for a, b in zip(x, y))
        ss_tot = sum((b - my) ** 2 for b in y)
        return slope, (0.0 if ss_tot == 0 else 1 - ss_res / ss_tot)

    def state(label):
        return {-1: 0, 1: 2}.get(label, 1)

    def cls(r):
        return 0 if r < -0.001 else (2 if r > 0.001 else 1)

    xs = [float(i) for i in range(window)]
    label = [0] * L
    for j in range(window, L):
        slope, r2 = regress(xs, [math.log(v) for v in p[j - window:j]])
        if r2 < r2_thr:
            label[j] = 0
        else:
            label[j] = 1 if slope > slope_thr else (-1 if slope < -slope_thr else 0)
    tc = [[0.0] * 3 for _ in range(3)]
    for j in range(window + 1, L):
        tc[state(label[j - 1])][state(label[j])] += 1
    A = [[(c + 3) / (sum(row) + 9) for c in row] for row in tc]
    A = [[max(e, 0.1) if e >= 0.1 else 0.1 for e in row] for row in A]
    A = [[e / sum(row) for e in row] for row in A]
    ec = [[0.0] * 3 for _ in range(3)]
    counts = [0.0] * 3
    for j in range(window, L):
        ec[state(label[j])][cls(ieee_ln(p[j], p[j - 1]))] += 1
        counts[state(label[j])] += 1
    B = [[(c + 1) / (sum(row) + 3) for c in row] for row in ec]
    h = [(c + 1) / (sum(counts) + 3) for c in counts]
    h = [0.15 if e < 0.15 else e for e in h]
    s = h[0] + h[1] + h[2]
    h = [e / s for e in h]

    def clean(M, floor):
        for row in M:
            for c in range(3):
                if row[c] < floor:
                    row[c] = floor
            t = row[0] + row[1] + row[2]
            row[:] = [e / t for e in row] if t > 1e-10 else [0.3333333333333333] * 3

    def argmax(v):
        best = 0
        for s_ in (1, 2):
            if v[s_] >= v[best]:
                best = s_
        return best

    out = ([], [], [], [])
    for t in range(L, n):
        v = [h[0] * A[0][j] + h[1] * A[1][j] + h[2] * A[2][j] for j in range(3)]
        o = cls(ieee_ln(p[t], p[t - 1]))
        q = [v[j] * B[j][o] for j in range(3)]
        qs = q[0] + q[1] + q[2]
        q = [e / qs for e in q] if qs > 0 else [0.3333333333333333] * 3
        out[0].append(v)
        out[1].append(q)
        out[2].append([row[:] for row in B])
        out[3].append([row[:] for row in A])
        i_s, j_s = argmax(h), argmax(q)
        if h[i_s] > 0.6 and q[j_s] > 0.6:
            for c in range(3):
                if c == j_s:
                    A[i_s][c] += 0.1 * lr
                else:
                    A[i_s][c] *= 1 - 0.05 * lr
        clean(A, 0.15)
        if q[j_s] > 0.5:
            B[j_s][o] = 0.2 * lr + (1 - 0.2 * lr) * B[j_s][o]
        clean(B, 0.1)
        h = q
    return out


FIELDS = ("state_predictions", "updated_state_probs", "emission_probs", "transition_probs")


def trending(rng, n, drift=0.004):
    steps = rng.normal(scale=0.003, size=n) + drift * np.sign(np.sin(np.arange(n) / 25.0))
    return list(100 * np.exp(np.cumsum(steps)))


@pytest.mark.parametrize("n, kwargs", [
    (100, {}),
    (400, {}),
    (250, {"window": 12, "slope_threshold": 0.001, "r2_threshold": 0.2, "learning_rate": 0.5}),
    (60, {"window": 5, "learning_rate": 2.0}),
])
def test_filter_matches_transcription(n, kwargs):
    p = trending(np.random.default_rng(n), n)
    got = qv.hmm_trend_prediction(p, **kwargs)
    ref = reference_hmm(p, *[kwargs.get(k, d) for k, d in
                             (("window", 30), ("slope_threshold", 0.0003), ("r2_threshold", 0.4),
                              ("learning_rate", 0.1))])
    for name, expected in zip(FIELDS, ref):
        assert getattr(got, name) == expected, name


def test_result_shape_and_rows_sum_to_one():
    r = qv.hmm_trend_prediction(trending(np.random.default_rng(1), 100))
    assert repr(r) == "HMMPredictionResult(steps=10)"
    assert len(r.state_predictions) == len(r.updated_state_probs) == 10
    for field in ("emission_probs", "transition_probs"):
        for m in getattr(r, field):
            assert np.shape(m) == (3, 3)
            np.testing.assert_allclose(np.sum(m, axis=1), 1.0, rtol=1e-12)
    for q in r.updated_state_probs:
        assert sum(q) == pytest.approx(1.0)


def test_attributes_are_fresh_read_only_lists():
    r = qv.hmm_trend_prediction(trending(np.random.default_rng(2), 120))
    first = r.transition_probs
    first[0][0][0] = 99.0
    assert r.transition_probs[0][0][0] != 99.0
    assert r.state_predictions is not r.state_predictions
    with pytest.raises(AttributeError):
        r.state_predictions = []
    assert type(r).__doc__ == "HMM预测结果"
    assert not hasattr(qv, "HMMPredictionResult")
    with pytest.raises(TypeError, match="No constructor defined"):
        type(r)()


@pytest.mark.parametrize("n, window, steps", [(90, 30, 0), (100, 30, 10), (1000, 30, 700), (15, 1, 11)])
def test_training_length(n, window, steps):
    r = qv.hmm_trend_prediction(trending(np.random.default_rng(3), n), window)
    assert len(r.state_predictions) == steps
    assert repr(r) == f"HMMPredictionResult(steps={steps})"


@pytest.mark.parametrize("n, window", [(39, 30), (9, 0), (19, 10)])
def test_too_short(n, window):
    with pytest.raises(ValueError, match="^价格序列长度太短，无法进行有效的HMM分析$"):
        qv.hmm_trend_prediction([1.0] * n, window)


@pytest.mark.parametrize("n", [40, 60, 89])
def test_shorter_than_three_windows_is_value_error(n):
    with pytest.raises(ValueError, match="3倍窗口"):
        qv.hmm_trend_prediction(trending(np.random.default_rng(4), n))


def test_window_zero_is_value_error():
    with pytest.raises(ValueError, match="window"):
        qv.hmm_trend_prediction([1.0] * 20, 0)


def test_constant_prices_stay_flat():
    r = qv.hmm_trend_prediction([5.0] * 100)
    ref = reference_hmm([5.0] * 100)
    assert r.updated_state_probs == ref[1]
    # every label and every observation is flat: the flat state dominates
    assert all(q[1] == max(q) for q in r.updated_state_probs)


def test_bad_prices_are_mapped_not_rejected():
    p = trending(np.random.default_rng(5), 120)
    p[100], p[105], p[110] = math.nan, 0.0, -3.0
    r = qv.hmm_trend_prediction(p)
    assert len(r.state_predictions) == 120 - 90


@pytest.mark.parametrize("kwargs, exc", [
    ({"prices": "abc"}, TypeError),
    ({"prices": [1.0] * 50, "window": None}, TypeError),
    ({"prices": [1.0] * 50, "window": -1}, OverflowError),
    ({"prices": [1.0] * 50, "learning_rate": None}, TypeError),
    ({"prices": [1.0, "x"]}, TypeError),
])
def test_argument_errors(kwargs, exc):
    with pytest.raises(exc):
        qv.hmm_trend_prediction(**kwargs)
