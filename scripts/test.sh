#!/usr/bin/env bash
# Sets everything up and runs the tests; fails when any test fails, any
# sanitizer report is made, or a test run collects no test at all.
#
#   bash scripts/test.sh --quick   the loop for a change: this machine's wheel, the include
#                                  layering check, the core tests and the whole Python suite
#                                  on CPython 3.11 with the extras, and the documentation
#                                  site (mkdocs build --strict)
#   bash scripts/test.sh           everything, as CI runs it (.ci/run): both wheels; the core
#                                  tests; the Python suite on CPython 3.11 to 3.15 and on ARM64
#                                  under qemu; both wheels' answers compared byte for byte;
#                                  the sanitizers and the fuzzers; the documentation site
#
# The full run keeps both cores busy with two lanes that share nothing: the
# native lane (core tests, CPython 3.11 to 3.13 from pyenv, the documentation
# site, AddressSanitizer, the fuzzers) streams its output; the chroot lane
# (CPython 3.14 and 3.15 in a Debian unstable chroot, ARM64 under qemu in an
# arm64 Debian 12 chroot, the cross-architecture check, ThreadSanitizer)
# writes build/test-logs/chroots.log, printed when it ends. Screenshots the browser tests take go to build/test-artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

usage() {
    sed -n '/^#   bash/,/^#$/p' "$0" | sed 's/^# \{0,1\}//'
}
quick=0
for arg in "$@"; do
    case $arg in
        --quick) quick=1 ;;
        --help | -h) usage; exit 0 ;;
        *) echo "test.sh: unknown argument $arg" >&2; usage >&2; exit 2 ;;
    esac
done

# Work run side by side goes in background jobs, each in a process group of
# its own (job control), so that a run that fails or is interrupted stops
# them with everything they started.
set -m
background=()
stop_background() {
    local pid
    for pid in ${background[@]+"${background[@]}"}; do
        kill -- -"$pid" 2>/dev/null || true
    done
}
trap stop_background EXIT
trap 'exit 130' INT TERM

export KEL_TEST_ARTIFACTS=$repo/build/test-artifacts
mkdir -p "$KEL_TEST_ARTIFACTS" build/test-logs

# What the extras' tests need on 3.11 (the other CPythons run the suite
# without them, where those tests skip): libraries a host loads before the
# module, which used to leave it no static TLS room, and Ray for the fleet;
# the MCP SDK, the web stack and Selenium for `kel serve` and its page;
# MkDocs for the documentation site.
extras_311=(onnxruntime pyarrow ray "mcp>=2,<3" starlette uvicorn jinja2 httpx selenium mkdocs)

# The Python suite from a scratch directory, so that the installed module is
# the one imported. pytest exits 5 when it collects nothing, which fails the
# run like any other non-zero status.
python_suite() {
    local python=$1
    shift
    (cd "$(mktemp -d)" && "$python" -m pytest -q -p no:cacheprovider "$@" "$repo/tests")
}

# Checks that the extension of a venv's wheel loads into any process, then
# runs the suite there.
venv_suite() {
    local version=$1 venv=$2
    shift 2
    bash scripts/check_loadable.sh "$("$venv/bin/python" -c 'import kel_graph; print(kel_graph.__file__)')"
    echo "== CPython $version"
    python_suite "$repo/$venv/bin/python" "$@"
}

core_tests() {
    # No source folder includes one above it (docs/design.md).
    python3 scripts/check_layering.py
    cmake -S . -B build/core-tests -G Ninja -DKEL_BUILD_MODULE=OFF -DKEL_BUILD_TESTS=ON >/dev/null
    cmake --build build/core-tests
    ctest --test-dir build/core-tests --output-on-failure --no-tests=error
}

venv_311() {
    bash scripts/venv_with_wheel.sh "$(bash scripts/python_for.sh 3.11)" build/venv-test-3.11 \
        pytest numpy mypy "${extras_311[@]}"
}

docs_site() {
    echo "== Documentation site"
    "$repo/build/venv-test-3.11/bin/python" -m mkdocs build --strict --quiet --site-dir "$repo/build/site"
}

# What only the tests need: g++ and GoogleTest for the core tests; ICU, the
# oracle of the tokenizer's Unicode tables, and the Unicode Character
# Database they are generated from; a C compiler for the tests' own small
# shared objects; Chromium and its driver for the page's browser tests.
test_packages=(g++ libgtest-dev libicu-dev unicode-data binutils gcc chromium chromium-driver)

if [ "$quick" = 1 ]; then
    # The core tests compile and run beside the wheel's build and the Python
    # suite, filling the time those spend waiting; their log is shown when
    # they end.
    bash scripts/debian_packages.sh "${test_packages[@]}"
    core_log=build/test-logs/core-tests.log
    (core_tests) </dev/null >"$core_log" 2>&1 &
    core_pid=$!
    background+=("$core_pid")
    KEL_WHEEL_ARCHS=$(uname -m) bash scripts/build_wheel.sh
    venv_311
    (venv_suite 3.11 build/venv-test-3.11; docs_site) </dev/null &
    suite_pid=$!
    background+=("$suite_pid")
    suite_status=0
    wait "$suite_pid" || suite_status=$?
    core_status=0
    wait "$core_pid" || core_status=$?
    echo "== Core tests ($core_log)"
    if [ "$core_status" = 0 ]; then tail -n 3 "$core_log"; else cat "$core_log"; fi
    [ "$suite_status" = 0 ] && [ "$core_status" = 0 ] && echo "== Quick run passed"
    exit $((suite_status || core_status))
fi

bash scripts/build_wheel.sh
bash scripts/debian_packages.sh "${test_packages[@]}"
x86_wheel=$(ls dist/kel_graph-*-manylinux*x86_64*.whl)
arm_wheel=$(ls dist/kel_graph-*-manylinux*aarch64*.whl)
# The journal's crash runs (minutes of killed processes) check the engine,
# not the interpreter: they run once, on 3.11 and in the sanitized run.
once_only=(-k "not test_journal_crash")

native_lane() {
    core_tests
    venv_311
    venv_suite 3.11 build/venv-test-3.11
    docs_site
    for version in 3.12 3.13; do
        bash scripts/venv_with_wheel.sh "$(bash scripts/python_for.sh "$version")" "build/venv-test-$version" \
            pytest numpy mypy
        venv_suite "$version" "build/venv-test-$version" "${once_only[@]}"
    done
    # The native code under AddressSanitizer and UndefinedBehaviorSanitizer:
    # the core tests and the whole Python suite; then every parser of outside
    # data fuzzed for a bounded time. Any report fails the run.
    bash scripts/sanitize.sh
    PYTHON="$repo/build/venv-test-3.11/bin/python" bash scripts/fuzz.sh
}

chroot_lane() {
    # The x86-64 wheel on the newest CPythons Debian has (unstable); gcc and
    # libc6-dev let the loader tests build their shared objects.
    bash scripts/debian_chroot.sh amd64 unstable build/chroot-unstable python3.14 python3.14-venv python3.15 \
        python3.15-venv gcc libc6-dev
    for python in python3.14 python3.15; do
        echo "== CPython ${python#python} (Debian unstable)"
        bash scripts/test_in_chroot.sh build/chroot-unstable "$python" "$x86_wheel" "${once_only[@]}"
    done
    # The ARM64 wheel under qemu in an arm64 Debian 12; then both wheels
    # must answer a seeded random program alike.
    echo "== ARM64 under qemu (Debian 12, CPython 3.11)"
    bash scripts/debian_chroot.sh arm64 bookworm build/chroot-arm64 python3 python3-venv gcc libc6-dev
    bash scripts/test_in_chroot.sh build/chroot-arm64 python3 "$arm_wheel" "${once_only[@]}"
    bash scripts/cross_check_arch.sh build/chroot-arm64 "$x86_wheel" "$arm_wheel"
    # The journal's threaded core under ThreadSanitizer (a build of its own);
    # any report fails the run.
    bash scripts/tsan.sh
}

chroot_log=build/test-logs/chroots.log
(chroot_lane) </dev/null >"$chroot_log" 2>&1 &
chroot_pid=$!
(native_lane 2>&1 | tee build/test-logs/native.log) </dev/null &
native_pid=$!
background+=("$chroot_pid" "$native_pid")

native_status=0
chroot_status=0
wait "$native_pid" || native_status=$?
wait "$chroot_pid" || chroot_status=$?
echo "== Chroot lane (build/test-logs/chroots.log)"
cat "$chroot_log"
echo "== Native lane: $([ "$native_status" = 0 ] && echo passed || echo "FAILED ($native_status)")"
echo "== Chroot lane: $([ "$chroot_status" = 0 ] && echo passed || echo "FAILED ($chroot_status)")"
[ "$native_status" = 0 ] && [ "$chroot_status" = 0 ]
