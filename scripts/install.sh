#!/usr/bin/env bash
# Installs what kel_graph needs on a fresh machine (Debian packages for the
# C++ libraries, the Python test tools) and builds and installs the module.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(nlohmann-json3-dev libicu-dev libgtest-dev ninja-build cmake g++)
missing=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing Debian packages: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

python3 -m pip install -q --disable-pip-version-check pytest mypy numpy scikit-build-core
# The build backend is already installed, so build without an isolated env.
python3 -m pip install -q --disable-pip-version-check --no-build-isolation .
