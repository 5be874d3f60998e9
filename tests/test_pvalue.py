"""P-values and erfc against worked cases and SciPy's asymptotic Mann-Whitney test."""
import math

import numpy as np
import pytest
import scipy.special
import scipy.stats

import norq_backend as nb

INF = math.inf
NAN = math.nan


@pytest.mark.parametrize(
    "args,p,z",
    [
        ((3, 4, 7, 0.0, 6.0, 6.0, 0.5, "two-sided"), math.erfc(0.125), -0.17677669529663687),
        ((3, 4, 7, 0.0, 10.0, 6.0, 0.5, "two-sided"), 0.2159249, 1.2374369),
        ((3, 4, 7, 0.0, 10.0, 6.0, 0.5, "greater"), 0.1079625, 1.2374369),
        ((3, 4, 7, 0.0, 10.0, 6.0, 0.5, "less"), 0.9441941, 1.5909903),
        ((3, 4, 7, 336.0, 10.0, 6.0, 0.5, "Two-sided"), 1.0, 0.0),  # all tied: alternative unread
        ((0, 0, 0, 0.0, 5.0, 1.0, 0.5, "nonsense"), 1.0, 0.0),
        ((1, 0, 1, 0.0, 5.0, 1.0, 0.5, ""), 1.0, 0.0),
        ((5, 0, 5, 0.0, 0.0, 0.0, 0.5, "two-sided"), 0.0, -INF),
        ((5, 0, 5, 0.0, 0.0, 0.0, 0.5, "less"), 1.0, INF),
        ((5, 0, 5, 0.0, 0.0, 0.0, 0.5, "greater"), 1.0, -INF),
        ((5, 0, 5, 0.0, 0.0, 0.0, 0.0, "two-sided"), NAN, NAN),
        ((3, 4, 7, 0.0, NAN, 6.0, 0.0, "two-sided"), NAN, NAN),
        ((3, 4, 7, 0.0, 6.0, NAN, 0.5, "less"), NAN, NAN),
        ((3, 4, 7, 0.0, NAN, 6.0, 0.5, "greater"), NAN, NAN),
    ],
)
def test_worked_cases(args, p, z):
    got_p, got_z = nb.compute_pvalue_norq(*args)
    assert got_p == pytest.approx(p, rel=1e-6, nan_ok=True)
    assert got_z == pytest.approx(z, rel=1e-7, nan_ok=True)


def test_zero_difference_counts_as_positive_and_negative_zero_as_negative():
    # U - mu = +0: the continuity term is subtracted; -0 (from -0.0 - 0.0) adds it.
    _, z_pos = nb.compute_pvalue_norq(3, 4, 7, 0.0, 6.0, 6.0, 0.5, "two-sided")
    _, z_neg = nb.compute_pvalue_norq(3, 4, 7, 0.0, -0.0, 0.0, 0.5, "two-sided")
    assert z_pos == -0.17677669529663687 and z_neg == 0.17677669529663687


def test_tie_factor_enters_the_variance():
    p_ties, z_ties = nb.compute_pvalue_norq(3, 4, 7, 6.0, 10.0, 6.0, 0.0, "two-sided")
    tc = 1 - 6 / 336
    assert z_ties == pytest.approx(4.0 / math.sqrt(8.0 * tc), rel=1e-14)


@pytest.mark.parametrize("alternative", ["", "Two-sided", "two-sided ", "LESS", "greater\0"])
def test_invalid_alternative(alternative):
    with pytest.raises(ValueError) as info:
        nb.compute_pvalue_norq(3, 4, 7, 0.0, 6.0, 6.0, 0.5, alternative)
    assert str(info.value) == f"Invalid alternative: received {alternative}."


def test_erfc():
    assert nb.erfc_norq(0.0) == 1.0
    assert nb.erfc_norq(1.959963984540054) == pytest.approx(0.05, rel=1e-12)
    assert nb.erfc_norq(INF) == 0.0 and nb.erfc_norq(-INF) == 2.0 and math.isnan(nb.erfc_norq(NAN))
    for x in np.linspace(-8, 8, 33):
        assert nb.erfc_norq(x) == pytest.approx(scipy.special.erfc(x / math.sqrt(2)), rel=1e-13)


def _rank_stats(x, y):
    pooled = np.concatenate([x, y])
    ranks = scipy.stats.rankdata(pooled)
    _, t = np.unique(pooled, return_counts=True)
    return ranks[: len(x)].sum(), float((t.astype(float) ** 3 - t).sum())


@pytest.mark.parametrize("alternative", ["two-sided", "less", "greater"])
@pytest.mark.parametrize("use_continuity", [True, False])
def test_matches_scipy_on_random_tied_samples(alternative, use_continuity):
    rng = np.random.default_rng(7)
    for _ in range(40):
        n_tgt, n_ref = rng.integers(1, 60, size=2)
        x = rng.integers(0, 6, n_tgt).astype(float)  # target
        y = rng.integers(0, 6, n_ref).astype(float)  # reference
        if np.unique(np.concatenate([x, y])).size < 2:
            continue
        rank_sum, tie_sum = _rank_stats(x, y)
        U = rank_sum - n_tgt * (n_tgt + 1) / 2
        p, z = nb.compute_pvalue_norq(
            int(n_ref), int(n_tgt), int(n_ref + n_tgt), tie_sum, U, n_ref * n_tgt / 2,
            0.5 if use_continuity else 0.0, alternative,
        )
        ref = scipy.stats.mannwhitneyu(
            x, y, use_continuity=use_continuity, alternative=alternative, method="asymptotic"
        )
        assert U == ref.statistic
        assert p == pytest.approx(min(ref.pvalue, 1.0), rel=1e-9, abs=1e-15)
