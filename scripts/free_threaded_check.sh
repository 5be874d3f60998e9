#!/usr/bin/env bash
# Builds a free-threaded CPython 3.13 (--disable-gil) from Debian's source package, installs NumPy,
# SciPy (binary wheels only) and this project into a venv of it, then runs the test suite and the
# thread stress (scripts/thread_stress.py) with the GIL disabled.
#
#   scripts/free_threaded_check.sh            # everything; the interpreter is built once, reused
#   NORQ_FT_DIR=/some/dir scripts/...         # where the interpreter, venv and sources live
#
# Needs root for apt-get (build dependencies and the source download). About 12 minutes for the
# interpreter on 2 cores, then a minute or two per run.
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
  (cd "$cpython_src" &&
    ./configure -q --disable-gil --prefix="$prefix" --with-ensurepip=install >/dev/null &&
    nice make -s -j"$(nproc)" >"$dir/make.log" 2>&1 &&
    nice make -s install >"$dir/install.log" 2>&1) ||
    { echo "CPython build failed; see $dir/make.log and $dir/install.log" >&2; exit 1; }
fi
"$python" -VV

step "venv with NumPy, SciPy and the project"
if [[ ! -x $venv/bin/python ]]; then
  "$python" -m venv "$venv"
fi
# Binary wheels only for the dependencies (the project's own and its test extra, read from
# pyproject.toml): a NumPy source build would take 20 minutes. The project itself is built here.
"$venv/bin/python" -m pip install -q --upgrade pip
mapfile -t deps < <("$venv/bin/python" -c 'import tomllib
project = tomllib.load(open("pyproject.toml", "rb"))["project"]
print("\n".join(project["dependencies"] + project["optional-dependencies"]["test"]))')
"$venv/bin/python" -m pip install -q --only-binary=:all: "${deps[@]}" numpy scipy \
  scikit-build-core cmake ninja
"$venv/bin/python" -m pip install -q --no-build-isolation --no-deps --force-reinstall "$repo"
"$venv/bin/python" - <<'EOF'
import sys, numpy, scipy, norq_backend
print(f"numpy {numpy.__version__}, scipy {scipy.__version__}, "
      f"GIL enabled after import: {sys._is_gil_enabled()}")
if sys._is_gil_enabled():
    sys.exit("an import re-enabled the GIL")
EOF

step "test suite"
(cd "$repo" && "$venv/bin/python" -m pytest -q -p no:cacheprovider)

step "thread stress"
"$venv/bin/python" "$repo/scripts/thread_stress.py"
