"""The progress bar of a run: tqdm's, in a terminal (or a notebook) when the run is long."""
from __future__ import annotations

import sys

# A progress bar appears only for runs that last longer than this (seconds).
_DELAY = 2.0


def in_notebook() -> bool:
    """Whether this runs in a Jupyter kernel, where tqdm draws its notebook bar."""
    shell = sys.modules.get("IPython")
    if shell is None or "ipykernel" not in sys.modules:
        return False
    try:
        ip = shell.get_ipython()
    except AttributeError:
        return False
    return ip is not None and type(ip).__name__ == "ZMQInteractiveShell"


def progress_bar(progress, total: int, desc: str = "norq"):
    """A bar counting `total` genes, or None: `progress` True or False forces it, None shows it
    after a couple of seconds where standard error is a terminal, or in a notebook."""
    if progress is False:
        return None
    if progress is None and not (hasattr(sys.stderr, "isatty") and sys.stderr.isatty()) \
            and not in_notebook():
        return None
    from tqdm.auto import tqdm

    return tqdm(total=total, desc=desc, unit="gene", delay=0 if progress else _DELAY,
                file=sys.stderr, leave=progress is True)


class saying:
    """A note on standard error about work that lasts: ``norq: MESSAGE ...`` once it has taken
    more than a couple of seconds, and how long it took when it ends."""

    def __init__(self, message: str, delay: float = _DELAY):
        self.message, self.delay = message, delay
        self.said = False

    def _say(self) -> None:
        self.said = True
        print(f"norq: {self.message} ...", file=sys.stderr, flush=True)

    def __enter__(self):
        import threading
        import time

        self.start = time.perf_counter()
        self.timer = threading.Timer(self.delay, self._say)
        self.timer.daemon = True
        self.timer.start()
        return self

    def __exit__(self, *exc) -> None:
        import time

        self.timer.cancel()
        if self.said and exc[0] is None:
            print(f"norq: {self.message}: done in {time.perf_counter() - self.start:.1f} s",
                  file=sys.stderr, flush=True)
