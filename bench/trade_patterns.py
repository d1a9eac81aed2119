"""Trade-sequence pattern features on a generated day: time per call and peak memory.

20,000 trades for every function, 2,000 for the first pattern version (its whole-day DTW grows with
the cube of the day). Peak memory is the growth of the process's maximum resident size during the
call (each call runs in a fresh child so the figures do not mask each other).
"""
import json
import pathlib
import subprocess
import sys

TOOLS = str(pathlib.Path(__file__).resolve().parents[1] / "tools")

CHILD = r'''
import json, resource, sys, time
import numpy as np
import quelvan as q
name, n = sys.argv[1], int(sys.argv[2])
sys.path.insert(0, sys.argv[3])
import trade_gen
t, p, v, f, b, a = trade_gen.pattern_trades(n, 0, max_gap_ns=2_000_000_000, order_ids=(1000, 5000))
calls = {
    "calculate_microstructure_pattern_features": lambda: q.calculate_microstructure_pattern_features(t, p, v, f, b, a),
    "calculate_microstructure_pattern_features_optimized": lambda: q.calculate_microstructure_pattern_features_optimized(t, p, v, f, b, a),
    "calculate_microstructure_pattern_features_v2": lambda: q.calculate_microstructure_pattern_features_v2(t, p, v, f, b, a),
    "trade_peak_analysis": lambda: q.trade_peak_analysis(t, v, f, 0.01, 0.1, 30.0, False, True),
    "compute_non_breakthrough_stats": lambda: q.compute_non_breakthrough_stats(t, v, p, f.astype(np.int64)),
    "illusion_liquidity_distance_factors": lambda: q.illusion_liquidity_distance_factors(p, v, p * v, t, 50),
}
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
calls[name]()
secs = time.perf_counter() - start
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"secs": secs, "peak_kib": after - before}))
'''


def main():
    print("function (trades): seconds per call, peak memory growth")
    for name, n in [("calculate_microstructure_pattern_features", 2000),
                    ("calculate_microstructure_pattern_features_optimized", 20000),
                    ("calculate_microstructure_pattern_features_v2", 20000), ("trade_peak_analysis", 20000),
                    ("compute_non_breakthrough_stats", 20000), ("illusion_liquidity_distance_factors", 20000)]:
        out = subprocess.run([sys.executable, "-c", CHILD, name, str(n), TOOLS], capture_output=True, text=True, check=True)
        r = json.loads(out.stdout.strip().splitlines()[-1])
        print(f"{name:<55} ({n:>6}): {r['secs']:8.3f} s, +{r['peak_kib'] / 1024:7.1f} MiB")


if __name__ == "__main__":
    main()
