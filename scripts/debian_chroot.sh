#!/usr/bin/env bash
# Builds a Debian chroot DIR of architecture ARCH (amd64, arm64) and suite
# SUITE (bookworm, unstable, ...) with the Debian PACKAGES in it, set up so
# that apt and pip inside reach the registries this machine reaches. An arm64
# chroot runs under qemu-user. A complete DIR of that ARCH and SUITE (its
# marker is written last) is reused, with any of PACKAGES it lacks installed
# into it; anything else in DIR is built anew.
# Usage: debian_chroot.sh ARCH SUITE DIR [PACKAGE...]
set -euo pipefail
arch=$1
suite=$2
dir=$3
shift 3
cd "$(dirname "$0")/.."

bash scripts/debian_packages.sh mmdebstrap ca-certificates

# Foreign binaries run through qemu: binfmt_misc must send them to the static
# emulator. The F flag opens it now, so it works inside the chroot too
# without a copy there.
register_qemu() {
    local name=$1
    bash scripts/debian_packages.sh qemu-user-static
    local binfmt=/proc/sys/fs/binfmt_misc
    [ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
    [ -e "$binfmt/qemu-$name" ] && return 0
    local entry=/usr/share/binfmts/qemu-$name
    local magic mask
    magic=$(sed -n 's/^magic //p' "$entry")
    mask=$(sed -n 's/^mask //p' "$entry")
    echo ":qemu-$name:M::$magic:$mask:/usr/bin/qemu-$name-static:F" >"$binfmt/register"
}

case $arch in
    amd64) ;;
    arm64) register_qemu aarch64 ;;
    *) echo "debian_chroot.sh: unsupported architecture $arch" >&2; exit 2 ;;
esac

marker=$dir/.kel-chroot-complete
if [ -f "$marker" ] && [ "$(cat "$marker")" = "$arch $suite" ]; then
    missing=()
    for p in "$@"; do
        chroot "$dir" dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && exit 0
    echo "Installing into $dir: ${missing[*]}"
    # In a mount namespace of its own, so that its mounts go away with it.
    unshare --mount --propagation private sh -euc '
        mount -t proc proc "$0/proc"
        mount --rbind /dev "$0/dev"
        chroot "$0" apt-get update -qq
        chroot "$0" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null
        chroot "$0" apt-get clean' "$dir" "${missing[@]}"
    exit 0
fi
# A mount left over from an interrupted run must not be deleted through.
if grep -q " $(realpath -m "$dir")/" /proc/mounts; then
    echo "debian_chroot.sh: something is still mounted under $dir" >&2
    exit 1
fi
rm -rf "$dir"
mkdir -p "$(dirname "$dir")"

packages=(ca-certificates "$@")
options=(--variant=apt --architectures="$arch" --include="$(IFS=,; echo "${packages[*]}")")
# The registry's unstable suite is served past its Release file's
# valid-until date.
[ "$suite" = unstable ] && options+=(--aptopt='Acquire::Check-Valid-Until "false"')
# What apt and pip inside need to reach the registries: this machine's CA
# certificates, its pip settings and its resolver.
options+=(
    --customize-hook='copy-in /etc/resolv.conf /etc'
    --customize-hook='copy-in /etc/ssl/certs/ca-certificates.crt /etc/ssl/certs'
    --customize-hook='mkdir -p "$1/etc/xdg"'
)
[ -f /etc/pip.conf ] && options+=(--customize-hook='copy-in /etc/pip.conf /etc')
[ -d /etc/xdg/pip ] && options+=(--customize-hook='copy-in /etc/xdg/pip /etc/xdg')

mmdebstrap "${options[@]}" "$suite" "$dir" http://deb.debian.org/debian
echo "$arch $suite" >"$marker"
