#!/usr/bin/env bash
# Builds a Debian chroot DIR of architecture ARCH (amd64, arm64) and suite
# SUITE (bookworm, unstable, ...) with the Debian PACKAGES in it, set up so
# that apt and pip inside reach the registries this machine reaches. An arm64
# chroot runs under qemu-user. A complete DIR (its marker written last) is
# reused as it is; an incomplete one is built anew.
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
    local spec=/usr/share/binfmts/qemu-$name
    local magic mask
    magic=$(sed -n 's/^magic //p' "$spec")
    mask=$(sed -n 's/^mask //p' "$spec")
    echo ":qemu-$name:M::$magic:$mask:/usr/bin/qemu-$name-static:F" >"$binfmt/register"
}

case $arch in
    amd64) ;;
    arm64) register_qemu aarch64 ;;
    *) echo "debian_chroot.sh: unsupported architecture $arch" >&2; exit 2 ;;
esac

marker=$dir/.kel-chroot-complete
wanted="$arch $suite $*"
if [ -f "$marker" ] && [ "$(cat "$marker")" = "$wanted" ]; then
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
echo "$wanted" >"$marker"
