#!/usr/bin/env bash
# Sets everything up, then runs every test: the core's unit tests (ctest) and
# the Python suite (pytest). Fails when any test fails or none ran.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh

cmake -S . -B build/core-tests -G Ninja -DKEL_BUILD_MODULE=OFF -DKEL_BUILD_TESTS=ON >/dev/null
cmake --build build/core-tests
ctest --test-dir build/core-tests --output-on-failure --no-tests=error

# Run from a scratch directory so the installed module is the one imported.
repo=$PWD
cd "$(mktemp -d)"
python3 -m pytest -q -p no:cacheprovider "$repo/tests"
