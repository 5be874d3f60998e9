"""Types as a user's type checker sees them: mypy --strict on scripts that use the installed
package, and the stubs of the compiled modules against the modules themselves."""
import re
import subprocess
import sys

import pytest

pytest.importorskip("mypy")

# anndata ships no py.typed marker; a strict user tells mypy to read its inline annotations.
MYPY_INI = """\
[mypy]
strict = True
[mypy-anndata.*]
follow_untyped_imports = True
"""

USER_SCRIPT = """\
import anndata as ad
import numpy as np
import pandas as pd

import norq


def markers(adata: ad.AnnData, groupby: str) -> pd.DataFrame:
    df = norq.rank_genes_groups(adata, groupby)
    top: pd.DataFrame = df.groupby("group", observed=True).head(5)
    return top


rng = np.random.default_rng(0)
adata = ad.AnnData(rng.poisson(1.0, (60, 8)).astype(np.float32))
adata.obs["cluster"] = pd.Categorical(rng.choice(["a", "b", "c"], 60))
version: str = norq.__version__
print(markers(adata, "cluster").shape, version)
"""

# Each line ending in "# error: CODE" must draw that error, and nothing else may.
MISUSES = """\
import numpy as np
import norq
import norq_backend
import norq_tally

df = norq.rank_genes_groups(np.zeros((4, 2)), ["a", "a", "b", "b"])
n: int = df  # error: assignment
ints = np.arange(3)
norq_backend.argsort_norq(ints)  # error: arg-type
p, u, z, f = norq_backend.dense_ovr_over_contiguous_col_chunk_norq(np.zeros((4, 2)), 0, 2, df, True, False, True, True, "two-sided")  # error: arg-type
level: int = norq_tally.simd_level()  # error: assignment
"""


def run_mypy(tmp_path, source):
    # Run from an empty folder, so that mypy reads the installed package, not the source tree.
    (tmp_path / "mypy.ini").write_text(MYPY_INI)
    (tmp_path / "script.py").write_text(source)
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", "mypy.ini", "--cache-dir", ".cache",
         "--show-error-codes", "--no-pretty", "script.py"],
        cwd=tmp_path, capture_output=True, text=True, timeout=600)


def test_strict_user_script_passes(tmp_path):
    r = run_mypy(tmp_path, USER_SCRIPT)
    assert r.returncode == 0, r.stdout + r.stderr
    # The script runs too, on the same installed package.
    out = subprocess.run([sys.executable, "script.py"], cwd=tmp_path, capture_output=True,
                         text=True, timeout=300)
    assert out.returncode == 0, out.stderr


def test_misuses_are_caught(tmp_path):
    r = run_mypy(tmp_path, MISUSES)
    expected = {(i, m.group(1)) for i, line in enumerate(MISUSES.splitlines(), 1)
                if (m := re.search(r"# error: ([\w-]+)$", line))}
    found = {(int(m.group(1)), m.group(2))
             for m in re.finditer(r"^script\.py:(\d+): error: .*\[([\w-]+)\]$", r.stdout, re.M)}
    assert found == expected, r.stdout + r.stderr


def test_stubs_match_the_compiled_modules():
    r = subprocess.run([sys.executable, "-m", "mypy.stubtest", "norq_backend", "norq_tally"],
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
