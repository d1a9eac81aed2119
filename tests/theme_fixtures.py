"""A small generated cube of minute data with sector structure, shared by the theme clustering tests.

Shape (n_days, n_minutes, n_stocks, n_fields); stocks of one sector share a return drift, a turnover
level and a buying bias, so the themes found are stable. Fields follow the 34-field layout that the
theme feature expansion reads (0 open, 1 close, 2 high, 3 low, 4 amount, 6/7 active buy/sell amount,
10/11 trade counts, 12.. book quantities); every value is positive and finite unless a test punches holes.
"""
import numpy as np


def make_minute_cube(n_days=3, n_minutes=60, n_stocks=40, n_fields=34, n_sectors=4, seed=7):
    rng = np.random.default_rng(seed)
    sector = np.arange(n_stocks) % n_sectors
    cube = np.empty((n_days, n_minutes, n_stocks, n_fields))
    price = 10.0 + rng.random(n_stocks) * 20.0
    for d in range(n_days):
        drift = rng.normal(0.0, 4e-4, n_sectors)[sector]
        level = np.exp(rng.normal(11.0, 0.6, n_sectors))[sector]
        bias = rng.uniform(0.35, 0.65, n_sectors)[sector]
        for m in range(n_minutes):
            step = drift + rng.normal(0.0, 1.5e-3, n_stocks)
            open_ = price
            close = price * np.exp(step)
            amount = level * rng.lognormal(0.0, 0.4, n_stocks)
            buy = amount * np.clip(bias + rng.normal(0.0, 0.05, n_stocks), 0.05, 0.95)
            f = cube[d, m]
            f[:, 0] = open_
            f[:, 1] = close
            f[:, 2] = np.maximum(open_, close) * (1 + rng.random(n_stocks) * 1e-3)
            f[:, 3] = np.minimum(open_, close) * (1 - rng.random(n_stocks) * 1e-3)
            f[:, 4] = amount
            f[:, 5] = amount / close
            f[:, 6] = buy
            f[:, 7] = (amount - buy) * rng.uniform(0.8, 1.0, n_stocks)
            f[:, 8:n_fields] = rng.uniform(1.0, 100.0, (n_stocks, n_fields - 8))
            price = close
    return cube
