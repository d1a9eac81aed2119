"""Small style-factor and wide factor Parquet files for the neutralisation and screening tests."""
import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq

CODES = [f"{600000 + i:06d}" for i in range(60)]


def write_style(path, dates, seed=0, int32_dates=False, float32=False, codes=CODES):
    """dates: {date: number of stocks}; returns {(date, code): 41 exposures}."""
    rng = np.random.default_rng(seed)
    rows = [(d, c) for d, n in dates.items() for c in codes[:n]]
    cols = {"d": pa.array([r[0] for r in rows], pa.int32() if int32_dates else pa.int64()),
            "code": pa.array([r[1] for r in rows], pa.string())}
    vals = rng.normal(size=(len(rows), 41))
    for j in range(41):
        cols[f"s{j}"] = pa.array(vals[:, j].astype(np.float32) if float32 else vals[:, j])
    pq.write_table(pa.table(cols), path)
    return {(r[0], r[1]): vals[i] for i, r in enumerate(rows)}


def write_factor(path, dates, codes, seed=1, date_last=False, values=None):
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(len(dates), len(codes))) if values is None else values
    df = pd.DataFrame(data, columns=codes)
    df.insert(0, "date", np.array(dates, np.int64))
    if date_last:
        df = df[list(codes) + ["date"]]
    df.to_parquet(path, index=False)
    return df
