"""Straightforward NumPy/SciPy re-computations used as oracles."""
import math

import numpy as np
import scipy.stats

SQRT2 = 1.4142135623730951


def pvalue(n_ref, n_tgt, n, tie_sum, U, mu, contin, alternative):
    tc = 1.0 - tie_sum / ((n + 1.0) * ((n - 1.0) * n)) if n > 1 else math.nan
    if not tc > 1e-9:
        return 1.0, 0.0
    var = ((n_ref + n_tgt + 1.0) * (n_ref * n_tgt)) / 12.0 * tc
    sigma = math.sqrt(var)
    d = U - mu
    with np.errstate(all="ignore"):
        if alternative == "less":
            z = np.float64(d + contin) / sigma
            return math.erfc(z / -SQRT2) * 0.5, float(z)
        if alternative == "greater":
            z = np.float64(d - contin) / sigma
            return math.erfc(z / SQRT2) * 0.5, float(z)
        s = math.copysign(1.0, d)
        z = np.float64(d - s * contin) / sigma
        return math.erfc(abs(z) / SQRT2), float(z)


def tie_sum(values):
    _, t = np.unique(values, return_counts=True)
    t = t.astype(np.float64)
    return float((t**3 - t).sum())


def rank_test(target, controls, tie_correct, use_continuity, alternative):
    """(p, U, z) of `target` against `controls` by average ranks of the pooled sample."""
    target = np.asarray(target, dtype=np.float64)
    controls = np.asarray(controls, dtype=np.float64)
    pooled = np.concatenate([controls, target])
    n_t, n_r = len(target), len(controls)
    ranks = scipy.stats.rankdata(pooled) if len(pooled) else pooled
    U = ranks[n_r:].sum() - n_t * (n_t + 1) / 2
    ties = tie_sum(pooled) if tie_correct else 0.0
    p, z = pvalue(n_r, n_t, n_r + n_t, ties, U, n_r * n_t / 2, 0.5 if use_continuity else 0.0, alternative)
    return p, U, z


def ovr_reference(chunk, codes, n_groups, tie_correct, use_continuity, alternative):
    """P, U, Z of every group against the rest, chunk = included cells x genes."""
    n, m = chunk.shape
    out = np.zeros((3, n_groups, m))
    for j in range(m):
        col = chunk[:, j]
        for g in range(n_groups):
            sel = codes == g
            out[:, g, j] = rank_test(col[sel], col[~sel], tie_correct, use_continuity, alternative)
    return out


def ovo_reference(x, grpc, lb, ub, tie_correct, use_continuity, alternative):
    """P, U, Z of every selected group against the reference, from the row lists."""
    G = len(grpc.counts)
    out = np.zeros((3, G, ub - lb))
    k = grpc.encoded_ref_group
    rows = lambda q: np.asarray(grpc.indices[grpc.indptr[q] : grpc.indptr[q + 1]], dtype=np.int64)
    ref = x[rows(k), lb:ub]
    for q in range(grpc.n_selected_groups):
        if q == k:
            out[:, q, :] = np.array([1.0, -1.0, 0.0])[:, None]
            continue
        tgt = x[rows(q), lb:ub]
        for j in range(ub - lb):
            out[:, q, j] = rank_test(tgt[:, j], ref[:, j], tie_correct, use_continuity, alternative)
    return out


def single_cell_matrix(rng, n_cells, n_genes, dtype=np.float32, zero_fraction=0.7):
    """log1p of overdispersed counts with many zeros and ties."""
    counts = rng.negative_binomial(2, 0.3, size=(n_cells, n_genes))
    counts[rng.random((n_cells, n_genes)) < zero_fraction] = 0
    return np.log1p(counts).astype(dtype)
