#!/usr/bin/env bash
# Sets everything up, then runs the example host session in a scratch
# directory (it writes its snapshot files there).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh
repo=$PWD
cd "$(mktemp -d)"
python3 "$repo/examples/host_session.py"
