#!/usr/bin/env bash
# The whole test suite against a debug build of the module with AddressSanitizer and
# UndefinedBehaviorSanitizer. Run it in the environment of the README's test command (after
# `pip install '.[test]'`, with its venv active); CI runs it right after that command.
set -euo pipefail
cd "$(dirname "$0")/.."

# The runtimes come with g++; a machine whose g++ lacks them gets them from Debian.
asan=$(g++ -print-file-name=libasan.so)
ubsan=$(g++ -print-file-name=libubsan.so)
if [[ $asan != /* || $ubsan != /* ]]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq g++ libasan8 libubsan1 >/dev/null
  asan=$(g++ -print-file-name=libasan.so)
  ubsan=$(g++ -print-file-name=libubsan.so)
fi
command -v cmake >/dev/null || python -m pip install -q cmake

cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DNORQ_SANITIZE=ON \
  -DPython_EXECUTABLE="$(command -v python)" >/dev/null
cmake --build build/asan -j "$(nproc)" >/dev/null

# The ASan runtime must come first in the process, so it is preloaded into the interpreter.
# Leak checks are off: the interpreter keeps its objects at exit. A malloc that cannot be served
# returns NULL, as it does without ASan, so that C libraries (NumPy's MemoryError) behave as
# usual. Python's own allocator is off, so that every Python object lives in memory the sanitizer
# watches. UBSan stops at its first report (it checks only instrumented code: this module).
export LD_PRELOAD="$asan $ubsan"
export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export PYTHONMALLOC=malloc
export PYTHONPATH=$PWD/build/asan${PYTHONPATH:+:$PYTHONPATH}
# The sanitizer's shadow memory and quarantine add hundreds of MiB to every process, which Dask's
# memory monitor would take for data: the test cluster's small workers (768 MiB) would pause,
# stalling a test for minutes, or be restarted. Sanitized runs turn those two thresholds off.
export DASK_DISTRIBUTED__WORKER__MEMORY__PAUSE=False
export DASK_DISTRIBUTED__WORKER__MEMORY__TERMINATE=False
python - <<'PY'
import ctypes, os
import norq_backend, norq_tally

for module in (norq_backend, norq_tally):
    assert os.path.dirname(module.__file__) == os.path.abspath("build/asan"), module.__file__
    print("sanitized module:", module.__file__)
assert hasattr(ctypes.CDLL(None), "__asan_init"), "AddressSanitizer runtime not loaded"
PY
python -m pytest -q
