"""Synthetic single-cell data: negative-binomial counts with planted marker genes."""
from __future__ import annotations

import dataclasses

import numpy as np
import scipy.sparse as sp

from norq._pool import map_threads, worker_count
from norq._progress import progress_bar


@dataclasses.dataclass
class Demo:
    """A generated dataset.

    ``X`` holds library-size normalised, log1p-transformed expression (cells x genes, CSR,
    float32, int32 indices); ``labels`` the group of each cell; ``markers`` maps each group to
    the indices of the genes planted as its markers (up-regulated in that group only).
    """

    X: sp.csr_matrix
    labels: np.ndarray
    gene_names: np.ndarray
    markers: dict[str, np.ndarray]


def make_demo(
    n_cells: int = 10_000,
    n_genes: int = 2_000,
    n_groups: int = 8,
    *,
    n_markers: int = 10,
    marker_fold: float = 4.0,
    mean_expression: float = 0.04,
    jitter: float = 0.0,
    seed: int = 0,
    n_threads: int | None = None,
    progress: bool | None = False,
) -> Demo:
    """Generate a single-cell-like dataset with known markers.

    Counts follow a negative binomial per gene (gamma-Poisson, gene means log-normal around
    ``mean_expression``, dispersion near 1), scaled by a log-normal size factor per cell; each
    group's ``n_markers`` marker genes have their mean multiplied by ``marker_fold`` in that
    group's cells. The counts are normalised to 10,000 per cell and log1p-transformed, as
    single-cell pipelines do. With the defaults about 7 % of the values are non-zero.

    ``jitter`` > 0 multiplies every stored value by 1 + jitter * u, u uniform in [-1, 1), so that
    values rarely tie, as in real data with fine-grained size factors; the default 0 keeps the
    repeated values of normalised counts.

    The cells are drawn in blocks, each from a random stream of its own spawned from ``seed``,
    on ``n_threads`` threads (default: the CPUs available): a seed gives the same data whatever
    the number of threads. ``progress`` shows a progress bar (None: when it takes more than a
    couple of seconds and standard error is a terminal).
    """
    if n_groups < 1 or n_cells < n_groups:
        raise ValueError(f"need at least one group and one cell per group, got {n_groups} groups "
                         f"for {n_cells} cells")
    if n_groups * n_markers > n_genes:
        raise ValueError(f"{n_groups} groups x {n_markers} markers do not fit in {n_genes} genes")
    rng = np.random.default_rng(seed)
    codes = rng.integers(0, n_groups, n_cells)
    size = rng.lognormal(0.0, 0.4, n_cells)
    gene_mean = rng.lognormal(np.log(mean_expression), 1.5, n_genes)
    theta = rng.lognormal(0.0, 0.5, n_genes)
    marker_genes = rng.permutation(n_genes)[: n_groups * n_markers].reshape(n_groups, n_markers)
    group_mean = np.tile(gene_mean, (n_groups, 1))
    for g in range(n_groups):
        # A marker's base level is raised so it is detected in enough cells to be recoverable.
        base = np.maximum(gene_mean[marker_genes[g]], 0.5)
        group_mean[:, marker_genes[g]] = base
        group_mean[g, marker_genes[g]] = base * marker_fold

    # Blocks of cells whose temporaries (a few float32 arrays of cells x genes) stay small; their
    # number depends on the shape alone, so each block's stream, and the data, do not depend on
    # the threads.
    step = max(1, _BLOCK_VALUES // max(n_genes, 1))
    blocks = [(a, min(a + step, n_cells)) for a in range(0, n_cells, step)]
    streams = np.random.SeedSequence(seed).spawn(len(blocks))
    mean32, theta32 = group_mean.astype(np.float32), theta.astype(np.float32)
    bar = progress_bar(progress, n_cells, "norq demo: generating")
    unit = "cell"
    if bar is not None:
        bar.unit = unit

    def block(i, a, b):
        brng = np.random.default_rng(streams[i])
        lam = size[a:b, None].astype(np.float32) * mean32[codes[a:b]]
        rows, cols, k = _nb_block(brng, lam, theta32, theta)
        # Normalised to 10,000 per cell, then log1p, as single-cell pipelines do.
        totals = np.bincount(rows, weights=k, minlength=b - a)
        scale = np.divide(1e4, totals, out=np.zeros_like(totals), where=totals > 0)
        values = (k * scale[rows]).astype(np.float32)
        np.log1p(values, out=values)
        if jitter > 0:
            # Drawn after the counts, so the counts of a seed do not depend on it.
            values *= (1 + jitter * brng.uniform(-1, 1, values.size)).astype(np.float32)
        if bar is not None:
            bar.update(b - a)
        return values, cols.astype(np.int32), np.bincount(rows, minlength=b - a)

    try:
        parts = map_threads(block, [(i, a, b) for i, (a, b) in enumerate(blocks)],
                            worker_count(n_threads, len(blocks)))
    finally:
        if bar is not None:
            bar.close()
    indptr = np.zeros(n_cells + 1, dtype=np.int64)
    np.cumsum(np.concatenate([p[2] for p in parts]), out=indptr[1:])
    if indptr[-1] > np.iinfo(np.int32).max:
        raise ValueError(f"{indptr[-1]:,} non-zero values do not fit in int32 indices: ask for "
                         "fewer cells or genes")
    X = sp.csr_matrix((np.concatenate([p[0] for p in parts]),
                       np.concatenate([p[1] for p in parts]), indptr.astype(np.int32)),
                      shape=(n_cells, n_genes))

    width = len(str(n_groups - 1))
    names = np.array([f"group{g:0{width}d}" for g in range(n_groups)])
    gene_width = len(str(n_genes - 1))
    return Demo(
        X=X,
        labels=names[codes],
        gene_names=np.array([f"gene{j:0{gene_width}d}" for j in range(n_genes)]),
        markers={names[g]: np.sort(marker_genes[g]) for g in range(n_groups)},
    )


# Values (cells x genes) drawn per block.
_BLOCK_VALUES = 1 << 21


def _nb_block(rng, lam, theta32, theta):
    """Negative-binomial counts of one block of cells (cells x genes means `lam`, float32): the
    rows, columns (row-major order, as CSR stores them) and values of the non-zero counts.

    Which entries are non-zero is drawn from the exact zero probability, so the zeros (most
    entries) cost one uniform draw. A non-zero entry is drawn from the distribution conditioned
    on being positive: by inversion where the mean is small (the count is then almost always 1
    or 2), by rejection of zero draws where a draw is likely to be positive anyway.
    """
    p0 = np.divide(lam, theta32)                           # P(count = 0), computed in place
    np.log1p(p0, out=p0)
    p0 *= -theta32
    np.exp(p0, out=p0)
    u = rng.random(lam.shape, dtype=np.float32)
    rows, cols = np.nonzero(u >= p0)
    lam, p0, u = lam[rows, cols].astype(np.float64), p0[rows, cols].astype(np.float64), u[rows, cols]
    th = theta[cols]
    k = np.empty(rows.size)

    likely = p0 < 0.5
    idx = np.flatnonzero(likely)
    while idx.size:
        draw = rng.negative_binomial(th[idx], th[idx] / (th[idx] + lam[idx]))
        k[idx] = draw
        idx = idx[draw == 0]

    idx = np.flatnonzero(~likely)
    q = lam[idx] / (lam[idx] + th[idx])
    pmf, cdf, kk, uu, t = p0[idx], p0[idx].copy(), np.zeros(idx.size), u[idx], th[idx]
    active = np.arange(idx.size)
    while active.size:
        # pmf(k + 1) = pmf(k) * (k + theta) / (k + 1) * q
        pmf[active] *= (kk[active] + t[active]) / (kk[active] + 1) * q[active]
        kk[active] += 1
        before = cdf[active]
        cdf[active] += pmf[active]
        # Once a term no longer changes the sum, u lies beyond what the rounded sum reaches
        # (p0 is rounded through float32): stop there instead of running until pmf underflows.
        active = active[(uu[active] >= cdf[active]) & (cdf[active] > before)]
    k[idx] = kk
    return rows, cols, k
