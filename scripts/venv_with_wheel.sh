#!/usr/bin/env bash
# Creates a fresh virtual environment DIR with the interpreter PYTHON and
# installs the wheel of this machine's architecture from dist/ into it, plus
# any further PACKAGES.
# Usage: venv_with_wheel.sh PYTHON DIR [PACKAGES...]
set -euo pipefail
python=$1
dir=$2
shift 2
cd "$(dirname "$0")/.."
rm -rf "$dir"
"$python" -m venv "$dir"
"$dir/bin/pip" install -q --disable-pip-version-check dist/kel_graph-*"_$(uname -m).whl" "$@"
