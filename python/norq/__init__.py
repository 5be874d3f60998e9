"""norq: fast Mann-Whitney U (Wilcoxon rank-sum) differential expression for single-cell data.

>>> import norq
>>> demo = norq.make_demo(n_cells=2000, n_genes=500, n_groups=4)
>>> df = norq.rank_genes_groups(demo.X, demo.labels, gene_names=demo.gene_names)
>>> df.groupby("group", observed=True).head(3)     # top three markers of each group

The names below are imported when first used, so that ``import norq`` (and the ``norq``
command's start) stays light: the command sets up its environment before NumPy and SciPy load.
"""
from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

from norq._version import __version__

__all__ = ["Demo", "chunk_width", "make_demo", "pl", "rank_genes_groups", "tl", "__version__"]

_LAZY = {
    "rank_genes_groups": "norq._api",
    "Demo": "norq._demo",
    "make_demo": "norq._demo",
    "chunk_width": "norq._plan",
}

# Namespaces as scanpy's: tl (scanpy's call) and pl (plots, which need matplotlib).
_SUBMODULES = ("tl", "pl")

if TYPE_CHECKING:
    from norq import tl
    from norq._api import rank_genes_groups
    from norq._demo import Demo, make_demo
    from norq._plan import chunk_width


def __getattr__(name: str) -> Any:
    if name in _SUBMODULES:
        return importlib.import_module(f"norq.{name}")
    where = _LAZY.get(name)
    if where is None:
        raise AttributeError(f"module 'norq' has no attribute {name!r}")
    value = getattr(importlib.import_module(where), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
