#!/usr/bin/env bash
# The Python package: builds the shared library alone (Release, in
# build-python/), installs ./python into a fresh virtual environment the way
# a user would, and runs its tests against that library through VELK_LIBRARY.
# Debian's interpreter is named explicitly: another python3 may come first on
# PATH. The venv sees Debian's setuptools and pytest, so pip needs no index;
# mypy checks the type hints.
set -euo pipefail
bash scripts/setup.sh mypy
python=/usr/bin/python3
cmake -S . -B build-python -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF >/dev/null
# velk-server too, when the tree has it: the remote tests use it on loopback
# and skip themselves without it.
targets=(velk)
available=$(cmake --build build-python --target help)
if grep -qw velk-server <<<"$available"; then targets+=(velk-server); fi
cmake --build build-python -j"${VELK_JOBS:-$(nproc)}" --target "${targets[@]}"
venv=build-python/venv
rm -rf "$venv"
"$python" -m venv --system-site-packages "$venv"
PIP_DISABLE_PIP_VERSION_CHECK=1 "$venv/bin/pip" install --quiet --no-index --no-build-isolation \
  --no-cache-dir ./python
rm -rf python/build python/*.egg-info
export VELK_LIBRARY="$PWD/build-python/libvelk.so"
# -P keeps the current folder off sys.path, so the installed package is the
# one imported and tested, not the source folder.
"$venv/bin/python" -P -c 'import sys, velk; sys.exit("velk" not in sys.modules or "site-packages" not in velk.__file__)'
# The type hints are part of the package's interface: keep them checkable.
/usr/bin/python3 -m mypy --strict --no-error-summary --cache-dir build-python/mypy-cache python/velk
"$venv/bin/python" -P -m pytest -q -rs -p no:cacheprovider python/tests
