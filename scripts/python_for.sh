#!/usr/bin/env bash
# Prints the path of a pyenv-installed CPython of the given minor version
# (for example 3.12), or fails saying which one is missing.
set -euo pipefail
version=$1
root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
for candidate in $(ls -d "$root"/versions/"$version".* 2>/dev/null | sort -V -r); do
    if [ -x "$candidate/bin/python3" ]; then
        echo "$candidate/bin/python3"
        exit 0
    fi
done
echo "CPython $version is not installed under $root/versions (see 'pyenv versions')" >&2
exit 1
