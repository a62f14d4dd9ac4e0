#!/usr/bin/env bash
# Checks that the x86-64 and ARM64 wheels answer alike: scripts/random_program.py
# runs with each seed natively with the x86-64 wheel (twice, which shows that
# its time stamp masking is complete) and in the arm64 chroot under qemu with
# the ARM64 wheel; the outputs must match byte for byte. Exits 1 on any
# difference, showing where the first ones are. The chroot is built when
# missing (scripts/debian_chroot.sh).
# Usage: cross_check_arch.sh CHROOT_DIR X86_WHEEL ARM64_WHEEL   (SEEDS="1 2 3" by default)
set -euo pipefail
chroot_dir=$(realpath -m "$1")
x86_wheel=$(realpath "$2")
arm_wheel=$(realpath "$3")
seeds=${SEEDS:-1 2 3}
cd "$(dirname "$0")/.."
repo=$PWD
out=$repo/build/cross-check
rm -rf "$out"
mkdir -p "$out"

python3 -c 'import venv, ensurepip' 2>/dev/null || bash scripts/debian_packages.sh python3-venv
bash scripts/debian_chroot.sh arm64 bookworm "$chroot_dir" python3 python3-venv

venv=$repo/build/venv-cross-x86_64
rm -rf "$venv"
python3 -m venv "$venv"
"$venv/bin/pip" install -q --disable-pip-version-check "$x86_wheel"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for seed in $seeds; do
    for run in 1 2; do
        (cd "$scratch" && "$venv/bin/python" "$repo/scripts/random_program.py" --seed "$seed" \
            >"$out/x86_64-$seed-run$run.out" 2>"$out/x86_64-$seed-run$run.err")
    done
done

# In a mount namespace of its own, so that every mount goes away with it.
cp "$arm_wheel" scripts/random_program.py "$out/"
unshare --mount --propagation private bash -euo pipefail -s "$chroot_dir" "$out" "$(basename "$arm_wheel")" "$seeds" <<'INSIDE'
root=$1 out=$2 wheel=$3 seeds=$4
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
mkdir -p "$root/cross-check"
mount --bind "$out" "$root/cross-check"
inside=(chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8
    PIP_CERT=/etc/ssl/certs/ca-certificates.crt PIP_DISABLE_PIP_VERSION_CHECK=1)
"${inside[@]}" sh -c "rm -rf /opt/venv-cross && python3 -m venv /opt/venv-cross && /opt/venv-cross/bin/pip install -q /cross-check/$wheel"
for seed in $seeds; do
    "${inside[@]}" sh -c "cd /tmp && /opt/venv-cross/bin/python /cross-check/random_program.py --seed $seed \
        >/cross-check/aarch64-$seed.out 2>/cross-check/aarch64-$seed.err"
done
INSIDE

# Shows the first differing lines of two files, cut around the first
# differing character: the lines can be long.
show_difference() {
    python3 - "$1" "$2" <<'PY'
import sys
a, b = (open(p, encoding="utf-8", errors="backslashreplace").read().splitlines() for p in sys.argv[1:3])
shown = 0
for number in range(max(len(a), len(b))):
    left = a[number] if number < len(a) else "<no line>"
    right = b[number] if number < len(b) else "<no line>"
    if left == right:
        continue
    column = next((i for i, (x, y) in enumerate(zip(left, right)) if x != y), min(len(left), len(right)))
    start = max(0, column - 120)
    print(f"line {number + 1}, column {column + 1}:")
    print(f"  {sys.argv[1]}: ...{left[start:column + 200]}")
    print(f"  {sys.argv[2]}: ...{right[start:column + 200]}")
    shown += 1
    if shown == 3:
        break
PY
}

status=0
for seed in $seeds; do
    for stream in out err; do
        first=$out/x86_64-$seed-run1.$stream
        for other in "$out/x86_64-$seed-run2.$stream" "$out/aarch64-$seed.$stream"; do
            if ! cmp -s "$first" "$other"; then
                echo "seed $seed: $(basename "$first") and $(basename "$other") differ"
                show_difference "$first" "$other"
                status=1
            fi
        done
    done
    echo "seed $seed: $(wc -l <"$out/aarch64-$seed.out") calls compared"
done
[ "$status" = 0 ] && echo "x86-64 and ARM64 answer alike for seeds $seeds"
exit "$status"
