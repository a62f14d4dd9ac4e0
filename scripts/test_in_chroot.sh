#!/usr/bin/env bash
# Runs the Python test suite inside the Debian chroot DIR (made by
# scripts/debian_chroot.sh): a fresh virtual environment with the chroot's
# interpreter PYTHON, the WHEEL, pytest, numpy and mypy, then pytest over
# the repository's tests/ (extra PYTEST ARGS, such as -k or test files
# named as tests/FILE.py, are passed on). Exits with pytest's code. A chroot
# with gcc and libc6-dev also runs the loader tests that build shared objects.
# Usage: test_in_chroot.sh DIR PYTHON WHEEL [PYTEST ARGS...]
set -euo pipefail
dir=$(realpath "$1")
python=$2
wheel=$(realpath "$3")
shift 3
cd "$(dirname "$0")/.."
repo=$PWD

if [ ! -f "$dir/.kel-chroot-complete" ]; then
    echo "test_in_chroot.sh: $dir is not a complete chroot (see scripts/debian_chroot.sh)" >&2
    exit 2
fi
if ! chroot "$dir" sh -c "command -v $python" >/dev/null; then
    echo "test_in_chroot.sh: the chroot has no $python" >&2
    exit 2
fi

mounted=()
unmount_all() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        # A process left running inside keeps a mount busy: detach it then.
        umount -R "${mounted[i]}" 2>/dev/null || umount -R -l "${mounted[i]}"
    done
    mounted=()
}
trap unmount_all EXIT
trap 'exit 130' INT TERM

# The tests spawn fresh interpreters and threads and write temporary files.
mount -t proc proc "$dir/proc" && mounted+=("$dir/proc")
mount --rbind /dev "$dir/dev" && mount --make-rslave "$dir/dev" && mounted+=("$dir/dev")
mount -t tmpfs -o mode=1777 tmpfs "$dir/tmp" && mounted+=("$dir/tmp")
# The tests read the stubs, the docs and the scripts beside them: the whole
# checkout, read-only, so nothing in it can change.
mkdir -p "$dir/repo"
mount --bind "$repo" "$dir/repo" && mounted+=("$dir/repo")
mount -o remount,bind,ro "$dir/repo"

mkdir -p "$dir/tmp/wheel" "$dir/tmp/scratch"
cp "$wheel" "$dir/tmp/wheel/"
venv=/opt/venv-$python
rm -rf "${dir:?}$venv"

inside=(chroot "$dir" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8
    PIP_CERT=/etc/ssl/certs/ca-certificates.crt PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONDONTWRITEBYTECODE=1)
"${inside[@]}" "$python" -m venv "$venv"
"${inside[@]}" "$venv/bin/pip" install -q "/tmp/wheel/$(basename "$wheel")" pytest numpy mypy
"${inside[@]}" "$venv/bin/python" -c 'import platform, sys, kel_graph; print("testing", kel_graph.__file__, "on", platform.machine(), sys.version.split()[0])'

# Test files are named from the checkout's root, as tests/FILE.py; without
# any, the whole of tests/ runs.
args=()
named_files=false
for arg in "$@"; do
    if [[ "$arg" == tests/* ]]; then
        args+=("/repo/$arg")
        named_files=true
    else
        args+=("$arg")
    fi
done
$named_files || args=(/repo/tests "${args[@]}")

# From a scratch directory, so the installed module is the one imported.
status=0
"${inside[@]}" sh -c 'cd /tmp/scratch && exec "$0" -m pytest -q -p no:cacheprovider --rootdir=/repo "$@"' \
    "$venv/bin/python" "${args[@]}" || status=$?
exit "$status"
