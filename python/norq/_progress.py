"""The progress bar of a run: tqdm's, in a terminal (or a notebook) when the run is long."""
from __future__ import annotations

import sys

# A progress bar appears only for runs that last longer than this (seconds).
_DELAY = 2.0


def progress_bar(progress, total: int, desc: str = "norq"):
    """A bar counting `total` genes, or None: `progress` True or False forces it, None shows it
    after a couple of seconds where standard error is a terminal."""
    if progress is False:
        return None
    if progress is None and not (hasattr(sys.stderr, "isatty") and sys.stderr.isatty()):
        return None
    from tqdm.auto import tqdm

    return tqdm(total=total, desc=desc, unit="gene", delay=0 if progress else _DELAY,
                file=sys.stderr, leave=progress is True)
