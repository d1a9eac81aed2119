"""Mean time gap from each large trade to its nearest trades of a smaller class."""
import math

import numpy as np
import pytest

import quelvan

NAN = float("nan")
fn = quelvan.calculate_large_order_nearby_small_order_time_gap

VOL = np.array([100.0, 10.0, 200.0, 20.0, 150.0])
T = np.array([1.0, 1.1, 1.2, 1.3, 1.4]) * 1e9


def same(a, b):
    return len(a) == len(b) and all((math.isnan(x) and math.isnan(y)) or x == y for x, y in zip(a, b))


def reference(volumes, times, lq, sq, near, exclude=False, order_type="small", flags=None, flag_filter="ignore",
              only_after=False, large_to_large=False):
    n = len(volumes)
    if n == 0:
        return []
    s = [t / 1e9 for t in times]
    srt = sorted(volumes)
    large_thr = srt[min(n - 1, math.ceil(lq * n))]
    small_thr = srt[min(n - 1, math.floor(sq * n))]
    flags = [0] * n if flags is None else list(flags)
    large = [v >= large_thr for v in volumes]
    if large_to_large:
        cand = large
    elif order_type == "mid":
        cand = [small_thr < v < large_thr for v in volumes]
    elif order_type == "full":
        cand = [v < large_thr for v in volumes]
    else:
        cand = [v <= small_thr for v in volumes]
    cap = near if near > 1 else 1
    out = [NAN] * n
    for i in range(n):
        if not large[i]:
            continue

        def ok(k):
            if not cand[k]:
                return False
            if flag_filter == "same" and flags[k] != flags[i]:
                return False
            if flag_filter == "diff" and flags[k] == flags[i]:
                return False
            return not (exclude and s[i] - s[k] == 0.0)
        gaps = []
        if not only_after:
            gaps += [abs(s[i] - s[k]) for k in range(i - 1, -1, -1) if ok(k)][:cap]
        gaps += [abs(s[k] - s[i]) for k in range(i + 1, n) if ok(k)][:cap]
        c = min(len(gaps), near if near >= 0 else len(gaps))
        if c:
            out[i] = sum(sorted(gaps)[:c], -0.0) / c
    return out


def test_worked_example():
    got = fn(VOL, T, 0.7, 0.3, 2)
    assert isinstance(got, list)
    assert same(got, [NAN, NAN, 0.09999999999999998, NAN, NAN])


@pytest.mark.parametrize("kw", [
    dict(lq=0.0, sq=0.3, near=2), dict(lq=1.0, sq=0.5, near=2), dict(lq=5.0, sq=0.9, near=1),
    dict(lq=0.7, sq=0.3, near=0), dict(lq=0.5, sq=0.5, near=-1), dict(lq=0.6, sq=0.4, near=3, only_after=True),
    dict(lq=0.9, sq=0.2, near=2, order_type="mid"), dict(lq=0.5, sq=0.4, near=2, order_type="full"),
    dict(lq=0.5, sq=0.4, near=2, order_type="other"), dict(lq=0.5, sq=0.4, near=2, large_to_large=True),
    dict(lq=0.5, sq=0.6, near=3, flag_filter="same", flags=True), dict(lq=0.5, sq=0.6, near=3, flag_filter="diff", flags=True),
    dict(lq=0.5, sq=0.6, near=3, flag_filter="diff"), dict(lq=0.5, sq=0.6, near=3, flag_filter="same"),
    dict(lq=0.5, sq=0.6, near=2, exclude=True),
])
def test_against_reference(kw):
    rng = np.random.default_rng(11)
    n = 300
    vol = rng.choice([100.0, 200.0, 300.0, 500.0, 1000.0, 5000.0], size=n)
    times = np.sort(rng.integers(0, 100, size=n)).astype(float) * 1e8  # many equal timestamps
    flags = rng.choice([66, 83], size=n).astype(np.int64)
    lq, sq, near = kw.pop("lq"), kw.pop("sq"), kw.pop("near")
    use_flags = kw.pop("flags", False)
    exclude = kw.pop("exclude", False)
    args = dict(kw)
    if use_flags:
        args["flags"] = flags
    got = fn(vol, times, lq, sq, near, exclude_same_time=exclude, **args)
    ref = reference(vol.tolist(), times.tolist(), lq, sq, near, exclude=exclude,
                    flags=flags.tolist() if use_flags else None, **kw)
    assert same(got, ref)
    assert any(not math.isnan(x) for x in got) or near == 0 or kw.get("flag_filter") == "diff"


def test_option_effects_on_the_worked_day():
    assert all(math.isnan(x) for x in fn(VOL, T, 0.7, 0.3, 0))
    one = fn(VOL, T, 0.7, 0.3, 1)[2]
    assert one == pytest.approx(0.1)
    after = fn(VOL, T, 0.7, 0.3, 2, only_after=True)
    assert after[2] == pytest.approx(0.1) and math.isnan(after[4])
    assert all(math.isnan(x) for x in fn(VOL, T, 0.7, 0.3, 2, flag_filter="diff"))
    same_t = np.array([1.0, 1.2, 1.2, 1.3, 1.4]) * 1e9
    assert fn(VOL, same_t, 0.7, 0.3, 2, exclude_same_time=True)[2] == pytest.approx(0.1)
    assert fn(VOL, same_t, 0.7, 0.3, 2)[2] == pytest.approx(0.05)


def test_negative_quantiles_are_refused():
    with pytest.raises(ValueError, match="large_quantile和small_quantile不能为负数"):
        fn(VOL, T, 0.7, -0.3, 2)
    with pytest.raises(ValueError, match="large_quantile和small_quantile不能为负数"):
        fn(VOL, T, -0.5, 0.3, 2)
    assert same(fn(VOL, T, NAN, NAN, 2), fn(VOL, T, 0.0, 0.0, 2))  # NaN reads as index 0


def test_length_errors_and_empty_input():
    with pytest.raises(ValueError, match="volumes和exchtimes的长度必须一致"):
        fn(VOL, T[:4], 0.7, 0.3, 2)
    with pytest.raises(ValueError, match="flags的长度必须与volumes和exchtimes一致"):
        fn(VOL, T, 0.7, 0.3, 2, flags=np.zeros(4, dtype=np.int64))
    assert fn(np.array([]), T, 0.7, 0.3, 2) == []
    with pytest.raises(TypeError):
        fn(VOL, T, 0.7, 0.3, 2, flags=np.zeros(10, dtype=np.int64)[::2])  # flags are read as one block
    with pytest.raises(TypeError):
        fn(VOL, T, 0.7, 0.3, 2, order_type=None)


def test_nan_volumes_are_neither_large_nor_candidates():
    vol = np.array([100.0, NAN, 200.0, 20.0, 150.0, 10.0])
    t = np.arange(6) * 1e9
    got = fn(vol, t, 0.5, 0.2, 2)
    assert math.isnan(got[1])
    assert not math.isnan(got[2])
