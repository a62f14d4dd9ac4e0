#!/usr/bin/env bash
# Installs the Debian packages named as arguments that are not installed yet
# (one `apt-get update` first, only when something is missing). Runs of it
# side by side (the lanes of scripts/test.sh) take turns on a lock, since
# dpkg refuses a second installer.
set -euo pipefail
exec 9>/var/lock/kel-debian-packages
flock 9
missing=()
for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing Debian packages: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
