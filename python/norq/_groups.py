"""Labels in, the group container the backend's drivers take out."""
from __future__ import annotations

import collections
import dataclasses

import numpy as np
import pandas as pd

GroupContainer = collections.namedtuple(
    "GroupContainer",
    "n_selected_groups encoded_groups counts indices included_cell_indices indptr "
    "encoded_ref_group",
)

_EMPTY = np.zeros(0, dtype=np.uintp)


@dataclasses.dataclass
class Design:
    """Which cells are compared with which, for one call.

    Group codes index the rows of the backend's results. ``tested`` lists the codes reported,
    in output order, with their ``names``. ``cell_code`` gives every row of the matrix its code,
    or ``n_codes`` for a cell that takes part in no comparison (a missing label; in
    one-versus-reference also a cell of a group that is neither tested nor the reference),
    which the per-group statistics collect in a spare last row.
    """

    reference: str | None          # the reference group's name; None for one-versus-rest
    names: list[str]               # names of the tested groups, output order
    tested: np.ndarray             # their codes
    ref_code: int | None
    counts: np.ndarray             # cells per code (int64), length n_codes
    cell_code: np.ndarray          # code of every row, n_codes where the cell takes no part
    container: GroupContainer
    # One-versus-reference: the tested groups and the reference in the order scanpy reports
    # their fractions of cells expressing each gene.
    pts_columns: list[str] | None = None

    @property
    def n_codes(self) -> int:
        return self.counts.size

    @property
    def n_compared(self) -> int:
        """Cells that take part in at least one comparison."""
        return int(self.counts.sum())


def _stable_order(codes: np.ndarray, top: int) -> np.ndarray:
    """Stable argsort of codes in [0, top]: taken in the narrowest integer type, which NumPy
    sorts by radix up to 16 bits (ten times faster than int64 at 10**7 cells)."""
    return np.argsort(codes.astype(np.min_scalar_type(top)), kind="stable")


def as_categorical(labels, n_cells: int, what: str = "groupby",
                   column: str | None = None) -> pd.Categorical:
    """Labels as a pandas Categorical; categories keep their order when the labels already are
    categorical and are sorted otherwise. Missing values (NaN, None) have code -1. Labels that
    are not categorical and look like a measurement or an identifier rather than groups are
    refused (see `_refuse_measurements`); `column` names their column of ``obs``."""
    if isinstance(labels, pd.Series):
        labels = labels.array
    if isinstance(labels, (str, bytes)) or np.ndim(labels) != 1:
        raise TypeError(f"{what} must be a 1-dimensional array of labels, one per cell, "
                        f"got {type(labels).__name__}")
    if len(labels) != n_cells:
        raise ValueError(f"{what} has {len(labels)} labels but the matrix has {n_cells} cells "
                         f"(rows)")
    if isinstance(labels, pd.Categorical):
        return labels
    dtype = getattr(labels, "dtype", None)
    found = None
    if isinstance(labels, np.ndarray) and labels.dtype.kind in "US" and labels.size > 0 \
            and labels.dtype.itemsize > 0:
        found = _fixed_width_categorical(labels)
    if found is None:
        try:
            found = pd.Categorical(labels)
        except TypeError as e:
            raise TypeError(f"{what} labels cannot be ordered into groups: {e}") from None
    _refuse_measurements(found, dtype if dtype is not None else found.categories.dtype,
                         n_cells, what, column)
    return found


# Labels that are not categorical and take more distinct values than this (and, for text, more
# than this share of the cells) are a measurement or an identifier (n_genes, total counts, cell
# barcodes) rather than groups: hundreds of "groups" of a few cells each are never what was
# meant. A categorical is taken as it is.
_MAX_NUMERIC_GROUPS = 100
_MAX_DISTINCT_SHARE = 0.2


def _refuse_measurements(cats: pd.Categorical, dtype, n_cells: int, what: str,
                         column: str | None) -> None:
    values = cats.categories
    n = len(values)
    numeric = values.dtype.kind in "iuf"
    fractional = values.dtype.kind == "f" and bool(
        (np.asarray(values) != np.floor(np.asarray(values))).any())
    if not (fractional or (numeric and n > _MAX_NUMERIC_GROUPS)
            or (n > _MAX_NUMERIC_GROUPS and n > _MAX_DISTINCT_SHARE * n_cells)):
        return
    name = f"groupby column {column!r}" if column is not None else what
    why = ", not all of them whole numbers" if fractional else ""
    how = (f"adata.obs[{column!r}] = adata.obs[{column!r}].astype('category')"
           if column is not None else "pandas.Categorical(labels)")
    raise ValueError(f"{name} ({dtype}) has {n:,} distinct values among {n_cells:,} cells{why}: "
                     "that looks like a measurement or an identifier, not groups of cells. To "
                     f"test its values as groups on purpose, pass it as a categorical: {how}")


_HASH_BLOCK = 1 << 16  # labels hashed at a time: their bytes stay in cache across the passes


def _label_hashes(raw: np.ndarray) -> np.ndarray:
    """A 64-bit hash of each row of bytes of `raw` (labels x bytes, C order)."""
    n, width = raw.shape
    step = 8 if width % 8 == 0 else 4 if width % 4 == 0 else 1
    words = raw.view(np.dtype(f"u{step}"))
    h = np.zeros(n, dtype=np.uint64)
    mult = np.uint64(0x9E3779B97F4A7C15)
    for a in range(0, n, _HASH_BLOCK):
        block, out = words[a : a + _HASH_BLOCK], h[a : a + _HASH_BLOCK]
        for j in range(block.shape[1]):
            out ^= block[:, j]
            out *= mult
            out ^= out >> np.uint64(29)
    return h


def _fixed_width_categorical(labels: np.ndarray) -> pd.Categorical | None:
    """pd.Categorical(labels) for a NumPy array of fixed-width strings, from a hash of each
    label's bytes: pandas would make a Python string of every label first (about 2 s per 10**7
    labels). Each distinct label then goes through pandas once, so categories and missing
    values are pandas' own. None if two different labels share a hash."""
    labels = np.ascontiguousarray(labels)
    n = labels.size
    raw = labels.view(np.uint8).reshape(n, labels.dtype.itemsize)
    codes, _ = pd.factorize(_label_hashes(raw))
    # Codes come in order of first appearance, so code k first appears where the running
    # maximum first reaches k.
    first = np.searchsorted(np.maximum.accumulate(codes), np.arange(codes.max() + 1))
    distinct = labels[first]
    for a in range(0, n, _HASH_BLOCK):
        if not np.array_equal(labels[a : a + _HASH_BLOCK], distinct[codes[a : a + _HASH_BLOCK]]):
            return None
    small = pd.Categorical(distinct)
    return pd.Categorical.from_codes(small.codes[codes], dtype=small.dtype)


def _find(categories: list, value, what: str, by_name: dict | None = None) -> int:
    """Index of `value` among the categories, matched by value or by its text. `by_name` maps
    each category to its index when every category is a string."""
    if by_name is not None and isinstance(value, str):
        # Text against text: a hash lookup finds what the scans below would, in constant time
        # (a screen may name thousands of groups).
        i = by_name.get(value)
        if i is not None:
            return i
    for i, c in enumerate(categories):
        if _same_label(c, value):
            return i
    for i, c in enumerate(categories):
        if str(c) == str(value):
            return i
    shown = ", ".join(repr(str(c)) for c in categories[:20])
    more = f" and {len(categories) - 20} more" if len(categories) > 20 else ""
    raise ValueError(f"{what} {value!r} is not a group of the labels (groups: {shown}{more})")


def _same_label(a, b) -> bool:
    try:
        return bool(a == b)
    except (TypeError, ValueError):
        return False


def design(labels: pd.Categorical, groups=None, reference="rest", *, given_order: bool = False,
           missing_in_rest: bool = False) -> Design:
    """Group codes, counts and the backend's container for testing `groups` (all groups with
    cells when None) against `reference` ("rest" or a group label).

    Groups are reported in the order of the categories, or with `given_order` in the order
    `groups` names them (scanpy's order). With `missing_in_rest`, cells without a label belong
    to the rest of every group (as in scanpy) instead of taking no part."""
    categories = list(labels.categories)
    codes = np.asarray(labels.codes, dtype=np.intp)
    sizes = np.bincount(codes[codes >= 0], minlength=len(categories))
    names = [str(c) for c in categories]
    if len(set(names)) < len(names):
        seen = {}
        for c, n in zip(categories, names):
            if n in seen:
                raise ValueError(f"labels {seen[n]!r} and {c!r} read the same as text ({n!r}); "
                                 "give the groups distinct names")
            seen[n] = c

    listed: list[int] = []
    if groups is None:
        selected = [i for i in range(len(categories)) if sizes[i] > 0]
    else:
        if isinstance(groups, (str, bytes)) or np.ndim(groups) == 0:
            groups = [groups]
        by_name = None
        if all(isinstance(c, str) for c in categories):
            by_name = {c: i for i, c in enumerate(categories)}
        for g in groups:
            i = _find(categories, g, "group", by_name)
            if sizes[i] == 0:
                raise ValueError(f"group {names[i]!r} has no cells")
            if i not in listed:
                listed.append(i)
        selected = listed if given_order else sorted(listed)
        if not selected:
            raise ValueError("groups is empty: name at least one group to test")

    ovr = isinstance(reference, str) and reference == "rest"
    if ovr:
        present = np.flatnonzero(sizes > 0)
        n_missing = int(np.count_nonzero(codes < 0)) if missing_in_rest else 0
        if present.size + (n_missing > 0) < 2:
            found = ", ".join(repr(names[i]) for i in present) or "none"
            raise ValueError(
                "testing against the rest needs at least two groups with cells; found "
                f"{present.size} ({found})")
        # Every group with cells forms the rest of the others, tested or not; so do the cells
        # without a label, given missing_in_rest, as one more code that is never reported.
        n_codes = present.size + (n_missing > 0)
        code_of = np.full(len(categories) + 1, n_codes, dtype=np.intp)
        code_of[present] = np.arange(present.size)
        if n_missing:
            code_of[-1] = present.size
        cell_code = code_of[codes]                      # -1 picks the last entry
        counts = sizes[present].astype(np.int64)
        if n_missing:
            counts = np.append(counts, n_missing)
        included = np.flatnonzero(cell_code < n_codes).astype(np.uintp)
        container = GroupContainer(
            n_selected_groups=n_codes,
            encoded_groups=cell_code[included].astype(np.uintp),
            counts=counts.astype(np.uintp),
            indices=_EMPTY,
            included_cell_indices=included,
            indptr=_EMPTY,
            encoded_ref_group=-1,
        )
        return Design(
            reference=None, names=[names[i] for i in selected],
            tested=code_of[selected], ref_code=None, counts=counts, cell_code=cell_code,
            container=container)

    r = _find(categories, reference, "reference")
    if sizes[r] == 0:
        raise ValueError(f"reference group {names[r]!r} has no cells")
    tested = [i for i in selected if i != r]
    if groups is None or not given_order:
        shown = sorted(set(selected) | {r})
    else:
        shown = selected + ([r] if r not in selected else [])
    if not tested:
        raise ValueError(f"no group to test against the reference {names[r]!r}: the only "
                         f"group selected is the reference itself")
    n_tested = len(tested)
    # Tested groups take codes 0..S-1, the reference S; every other cell (other groups, missing
    # labels) shares the code S+1, which no comparison reads.
    code_of = np.full(len(categories) + 1, n_tested + 1, dtype=np.intp)
    code_of[tested] = np.arange(n_tested)
    code_of[r] = n_tested
    cell_code = code_of[codes]
    counts = np.bincount(cell_code, minlength=n_tested + 2).astype(np.int64)
    order = _stable_order(cell_code, n_tested + 1).astype(np.uintp)
    indptr = np.zeros(counts.size + 1, dtype=np.uintp)
    np.cumsum(counts, out=indptr[1:])
    container = GroupContainer(
        n_selected_groups=n_tested,
        encoded_groups=cell_code.astype(np.uintp),
        counts=counts.astype(np.uintp),
        indices=order,
        included_cell_indices=_EMPTY,
        indptr=indptr,
        encoded_ref_group=n_tested,
    )
    # The spare code n_tested + 1 collects the cells outside the comparison.
    stats_code = np.where(cell_code == n_tested + 1, n_tested + 2, cell_code)
    return Design(
        reference=names[r], names=[names[i] for i in tested], tested=np.arange(n_tested),
        ref_code=n_tested, counts=counts, cell_code=stats_code, container=container,
        pts_columns=[names[i] for i in shown])
