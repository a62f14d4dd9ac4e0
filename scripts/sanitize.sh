#!/usr/bin/env bash
# Builds the core tests and the module with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs the core tests (ctest) and the whole Python
# suite against the sanitized module (then the journal failing under several
# writing threads a few more times), and fails on any failed test or any
# sanitizer report, including one from a child process a test spawns.
#
# Everything it makes stays under build/: build/asan (the build tree),
# build/asan-venv (a venv of its own holding the test tools and the sanitized
# module) and build/asan-logs (the test logs and any sanitizer reports).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

packages=(nlohmann-json3-dev libicu-dev unicode-data libgtest-dev ninja-build cmake g++)
# A Debian python3 cannot make venvs without python3-venv.
python3 -c 'import ensurepip' 2>/dev/null || packages+=(python3-venv)
bash scripts/debian_packages.sh "${packages[@]}"

venv=$repo/build/asan-venv
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
py=$venv/bin/python
"$py" -m pip install -q --disable-pip-version-check pytest mypy numpy scikit-build-core

# -g1 keeps line numbers in the reports' stack traces at little build cost.
san_flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g1"
libasan=$(g++ -print-file-name=libasan.so)
libstdcxx=$(g++ -print-file-name=libstdc++.so)
for lib in "$libasan" "$libstdcxx"; do
    [ -e "$lib" ] || { echo "sanitize: no library at '$lib'" >&2; exit 1; }
done

# Every sanitizer report goes to a file in $reports (the name ends in the
# reporting process's id), so that a report from a child process a test
# spawns fails the run even when the test ignores the child's failure or
# output. The UBSan runtime cannot log to a file of its own while the ASan
# runtime is loaded: the two share exported entry points, ASan's copy wins,
# and UBSan's log_path ends up setting ASan's (so both carry the same one).
# A UBSan report therefore aborts the process, and ASan writes the abort,
# with the stack of the fault, to that file; UBSan's message itself goes to
# the process's standard error.
logs=$repo/build/asan-logs
reports=$logs/reports
rm -rf "$logs"
mkdir -p "$reports"
log_path=$reports/report
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:abort_on_error=1:log_path=$log_path"
asan_options="log_path=$log_path:handle_abort=1"

# One build tree holds the module and the core tests, so the core library is
# compiled once; pip installs the module into the venv from it.
echo "== building the module and the core tests (sanitized)"
build_start=$SECONDS
"$py" -m pip install -q --disable-pip-version-check --no-build-isolation --force-reinstall --no-deps \
    -C build-dir=build/asan -C install.strip=false \
    -C cmake.define.KEL_BUILD_TESTS=ON \
    -C cmake.define.CMAKE_CXX_FLAGS="$san_flags" \
    .
build_seconds=$((SECONDS - build_start))

echo "== core tests (sanitized)"
core_start=$SECONDS
# The core owns every allocation it makes, so leak detection stays on here.
core_log=$logs/ctest.log
core_status=0
ASAN_OPTIONS="detect_leaks=1:$asan_options" \
    ctest --test-dir build/asan --output-on-failure --no-tests=error -j2 | tee "$core_log" || core_status=$?
core_seconds=$((SECONDS - core_start))

# The interpreter itself is not built with the sanitizer: the runtime must be
# preloaded, and its never-freed interpreter allocations are not our leaks.
# The interpreter does not link the C++ runtime, so it is preloaded as well:
# the sanitizer looks up the real __cxa_throw when it starts, and without it
# the first C++ exception thrown in the module aborts the process.
export LD_PRELOAD="$libasan $libstdcxx"
export ASAN_OPTIONS="detect_leaks=0:$asan_options"

# Run from a scratch directory so that the installed module is the one
# imported; make sure it is the sanitized build.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
module_file=$("$py" -c 'import kel_graph; print(kel_graph.__file__)')
case "$module_file" in
    "$venv"/*) ;;
    *) echo "sanitize: imported $module_file, not the module in $venv" >&2; exit 1 ;;
esac
# Without the preload, which ldd would list as well.
linked=$(env -u LD_PRELOAD ldd "$module_file")
if ! grep -q 'libasan\.so' <<<"$linked"; then
    echo "sanitize: $module_file is not linked with the ASan runtime" >&2
    exit 1
fi
echo "importing $module_file"

echo "== Python suite (sanitized)"
python_start=$SECONDS
python_log=$logs/pytest.log
python_status=0
# The environment, the preload included, passes to every child interpreter
# the tests start, so those run sanitized too. Python's fault handler stays
# off, so that crashes reach the sanitizer's signal handlers and are reported.
"$py" -m pytest -q -p no:cacheprovider -p no:faulthandler "$repo/tests" | tee "$python_log" || python_status=$?
# The journal failing under several writing threads, where each failing call
# takes back what the journal does not keep while the others are refused:
# its interleavings differ from run to run, so it runs a few more times.
for run in 1 2 3; do
    "$py" -m pytest -q -p no:cacheprovider -p no:faulthandler "$repo/tests/test_journal_failures.py" \
        -k several_threads | tee -a "$logs/journal-failures.log" || python_status=$?
done
python_seconds=$((SECONDS - python_start))
cd "$repo"

core_tests=$(grep -Eo 'out of [0-9]+' "$core_log" | grep -Eo '[0-9]+$' || echo 0)
python_summary=$(tail -n 1 "$python_log")
# A crash ends pytest before it can print its summary line.
grep -Eq '(passed|failed|error).* in [0-9.]+s' <<<"$python_summary" ||
    python_summary="no summary, pytest ended with status $python_status"
echo
echo "build:        ${build_seconds}s"
echo "core tests:   $core_tests run in ${core_seconds}s"
echo "Python suite: $python_summary (${python_seconds}s)"

report_files=("$reports"/report*)
if [ -e "${report_files[0]}" ]; then
    echo
    echo "sanitizer reports (${#report_files[@]}):"
    for f in "${report_files[@]}"; do
        echo "--- $f"
        cat "$f"
    done
    exit 1
fi
if [ "$core_status" -ne 0 ] || [ "$python_status" -ne 0 ]; then
    echo "sanitize: tests failed (core status $core_status, Python status $python_status)" >&2
    exit 1
fi
echo "no sanitizer reports"
