#!/usr/bin/env bash
# Builds a free-threaded CPython 3.13 (--disable-gil) from Debian's source package, installs NumPy,
# SciPy, the test dependencies and this project into a venv of it, then runs the test suite and
# the thread stress (scripts/thread_stress.py) with the GIL disabled. Dependencies without cp313t
# wheels are built from source (h5py against Debian's libhdf5); those with no free-threaded build
# at all (scanpy, through numba) are left out, named, and only their tests may skip.
#
#   scripts/free_threaded_check.sh            # everything; the interpreter is built once, reused
#   NORQ_FT_DIR=/some/dir scripts/...         # where the interpreter, venv and sources live
#
# Needs root for apt-get (build dependencies, libhdf5 and the source download). About 12 minutes
# for the interpreter on 2 cores, 3 more for the source builds the first time, then a minute or
# two per run.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
dir=${NORQ_FT_DIR:-$repo/build/free-threaded}
prefix=$dir/cpython
python=$prefix/bin/python3.13t
venv=$dir/venv
mkdir -p "$dir"
export DEBIAN_FRONTEND=noninteractive

step() { printf '\n== %s\n' "$*"; }

if [[ ! -x $python ]]; then
  step "build dependencies"
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends build-essential pkg-config libssl-dev \
    zlib1g-dev libffi-dev libbz2-dev liblzma-dev libsqlite3-dev uuid-dev xz-utils >/dev/null

  step "CPython 3.13 sources from Debian (unstable, then testing)"
  # A private apt configuration: the machine's own sources and package lists stay untouched.
  apt_dir=$dir/apt
  mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  cat >"$apt_dir/parts/python-src.sources" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: unstable testing
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  apt_private=(-q -o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/parts"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
    -o APT::Sandbox::User=root)
  apt-get "${apt_private[@]}" update >/dev/null
  src=$dir/src
  rm -rf "$src" && mkdir -p "$src"
  # The mirror may lag behind the index: try the offered versions, newest first.
  fetched=""
  for v in $(apt-cache "${apt_private[@]}" showsrc python3.13 | awk '/^Version:/ {print $2}' |
    sort -rV); do
    if (cd "$src" && apt-get "${apt_private[@]}" source --download-only "python3.13=$v" \
      >/dev/null 2>&1); then
      fetched=$v
      break
    fi
  done
  [[ -n $fetched ]] || { echo "no python3.13 source package could be fetched" >&2; exit 1; }
  echo "python3.13 $fetched"
  tar -xf "$src"/python3.13_*.orig.tar.xz -C "$src"
  cpython_src=$(find "$src" -maxdepth 1 -type d -name 'Python-3.13*' | head -n 1)

  step "configure and build (--disable-gil)"
  # The machine is shared: a lower priority and at most 8 make jobs.
  make_jobs=$(($(nproc) < 8 ? $(nproc) : 8))
  (cd "$cpython_src" &&
    nice -n 10 ./configure -q --disable-gil --prefix="$prefix" --with-ensurepip=install \
      >/dev/null &&
    nice -n 10 make -s -j"$make_jobs" >"$dir/make.log" 2>&1 &&
    nice -n 10 make -s install >"$dir/install.log" 2>&1) ||
    { echo "CPython build failed; see $dir/make.log and $dir/install.log" >&2; exit 1; }
fi
"$python" -VV

# Test dependencies with no free-threaded build anywhere: left out, and the tests that need them
# skip (pytest.importorskip). scanpy needs numba and llvmlite, which have none.
left_out=(scanpy)
# No cp313t wheels of these: built here from source, h5py against Debian's libhdf5 (about three
# minutes in all, once; pip keeps the wheels in its cache).
from_source=(h5py pyyaml msgpack numcodecs tornado)

step "venv with NumPy, SciPy, the test dependencies and the project"
if ! pkg-config --exists hdf5 2>/dev/null; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends pkg-config libhdf5-dev >/dev/null
fi
if [[ ! -x $venv/bin/python ]]; then
  "$python" -m venv "$venv"
fi
# Binary wheels for the rest of the dependencies (the project's own and its test extra, read from
# pyproject.toml): a NumPy source build would take 20 minutes. The project itself is built here.
"$venv/bin/python" -m pip install -q --upgrade pip
mapfile -t deps < <("$venv/bin/python" - "${left_out[@]}" <<'EOF'
import re, sys, tomllib
project = tomllib.load(open("pyproject.toml", "rb"))["project"]
left_out = set(sys.argv[1:])
for req in project["dependencies"] + project["optional-dependencies"]["test"]:
    if re.match(r"[A-Za-z0-9._-]+", req)[0].lower() not in left_out:
        print(req)
EOF
)
nice -n 10 "$venv/bin/python" -m pip install -q --only-binary=:all: \
  --no-binary="$(IFS=,; echo "${from_source[*]}")" "${deps[@]}" numpy scipy \
  scikit-build-core cmake ninja
nice -n 10 "$venv/bin/python" -m pip install -q --no-build-isolation --no-deps --force-reinstall \
  "$repo"
"$venv/bin/python" - <<'EOF'
import sys, numpy, scipy, scipy.sparse, scipy.stats, pandas, norq_backend, norq_tally, norq
print(f"numpy {numpy.__version__}, scipy {scipy.__version__}, pandas {pandas.__version__}, "
      f"GIL enabled after importing norq: {sys._is_gil_enabled()}")
if sys._is_gil_enabled():
    sys.exit("an import re-enabled the GIL")
EOF
# Some of the suite's own dependencies carry extensions that don't declare free-threading
# support, and importing one turns the GIL back on for the whole run. Name them, then keep the
# GIL off for the suite regardless (PYTHON_GIL=0), so that its threaded tests overlap for real.
"$venv/bin/python" - <<'EOF'
import re, subprocess, sys
for module in ["h5py", "anndata", "zarr", "pyarrow", "dask.array", "distributed", "hypothesis"]:
    probe = subprocess.run([sys.executable, "-c", f"import sys, {module}; "
                            "print(sys._is_gil_enabled())"], capture_output=True, text=True)
    if probe.stdout.strip() != "False":
        culprits = sorted(set(re.findall(r"to load module '([^']+)'", probe.stderr)))
        print(f"importing {module} re-enables the GIL ({', '.join(culprits) or probe.stderr})")
EOF

step "test suite (GIL kept off; left out: ${left_out[*]}, whose tests skip)"
# distributed's statistical profiler reads other threads' frames through sys._current_frames(),
# which can crash a free-threaded 3.13; the suite's clusters run without it.
log=$dir/pytest.log
(cd "$repo" && PYTHON_GIL=0 DASK_DISTRIBUTED__WORKER__PROFILE__ENABLED=False \
  nice -n 10 "$venv/bin/python" -m pytest -q -p no:cacheprovider -rs) | tee "$log"
# Skips are accepted only where a left-out dependency is missing.
others=$(grep '^SKIPPED' "$log" |
  grep -Ev "could not import '($(IFS='|'; echo "${left_out[*]}"))(\.[^']*)?'" || true)
if [[ -n $others ]]; then
  printf 'skipped for another reason than a left-out dependency:\n%s\n' "$others" >&2
  exit 1
fi

step "thread stress"
nice -n 10 "$venv/bin/python" "$repo/scripts/thread_stress.py"

step "done: suite and thread stress passed with the GIL disabled; left out: ${left_out[*]}"
