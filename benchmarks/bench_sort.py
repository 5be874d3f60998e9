"""Per-value cost of the module's sorts against NumPy's, measured in the same run.

    python benchmarks/bench_sort.py [--repeat N]
"""
import argparse
import time

import numpy as np

import norq_backend as nb


def samples(n, rng):
    counts = rng.negative_binomial(1, 0.5, n)
    counts[rng.random(n) < 0.8] = 0
    return {
        "tie-heavy": np.log1p(counts).astype(np.float32),  # log1p of sparse counts
        "continuous": rng.standard_normal(n).astype(np.float32),
    }


def best_of(fn, make_input, repeat):
    best = float("inf")
    for _ in range(repeat):
        arg = make_input()
        start = time.perf_counter()
        fn(arg)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    print(f"{'n':>9} {'sample':>11} | {'argsort_norq':>12} {'np stable':>10} {'ratio':>6} | "
          f"{'sort_norq':>10} {'np.sort':>8} {'ratio':>6}   (ns per value)")
    for n in (10**3, 10**4, 10**5, 10**6):
        for name, x in samples(n, rng).items():
            a_norq = best_of(nb.argsort_norq, lambda: x, args.repeat)
            a_np = best_of(lambda v: np.argsort(v, kind="stable"), lambda: x, args.repeat)
            column = lambda: np.asfortranarray(x.reshape(n, 1))
            s_norq = best_of(nb.sort_along_axis_0_inplace_norq, column, args.repeat)
            s_np = best_of(lambda v: v.sort(axis=0), column, args.repeat)
            ns = 1e9 / n
            print(f"{n:>9} {name:>11} | {a_norq * ns:>12.2f} {a_np * ns:>10.2f} {a_np / a_norq:>5.1f}x | "
                  f"{s_norq * ns:>10.2f} {s_np * ns:>8.2f} {s_np / s_norq:>5.1f}x")


if __name__ == "__main__":
    main()
