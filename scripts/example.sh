#!/usr/bin/env bash
# Sets everything up and builds the wheel for this machine, installs it into
# a fresh virtual environment, then runs the example host session in a
# scratch directory (it writes its snapshot files there).
set -euo pipefail
cd "$(dirname "$0")/.."
KEL_WHEEL_ARCHS=$(uname -m) bash scripts/build_wheel.sh
bash scripts/venv_with_wheel.sh "$(bash scripts/python_for.sh 3.11)" build/venv-example
repo=$PWD
cd "$(mktemp -d)"
"$repo/build/venv-example/bin/python" "$repo/examples/host_session.py"
