"""norq: fast Mann-Whitney U (Wilcoxon rank-sum) differential expression for single-cell data."""
from norq._demo import Demo, make_demo
from norq._plan import chunk_width

__version__ = "0.1.0"
__all__ = ["Demo", "chunk_width", "make_demo", "__version__"]
