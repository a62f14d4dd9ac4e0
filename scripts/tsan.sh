#!/usr/bin/env bash
# Builds the core tests with ThreadSanitizer in a build tree of their own
# (build/tsan) and runs the journal's threaded tests a few times over: group
# commit with waiters sharing flushes under power cuts, the batch flusher,
# failures meeting concurrent waiters, and checkpoints moving the writer to a
# new file while writers and waiters race; then the journal files' tests,
# whose helper threads prepare the files ahead of their appends, and the
# snapshot decoder's, whose chunks another thread reads ahead, and the
# replays whose text index changes apply on a thread of their own. Last, the
# module itself built with ThreadSanitizer (build/tsan-module, installed into
# a venv of its own, build/tsan-venv): several Python threads writing while
# the journal fails under them (injected write and flush errors), each
# failing call taking back what the journal does not keep while the others
# are refused. Any report fails the run.
#
#   TSAN_REPEAT=10 bash scripts/tsan.sh
set -euo pipefail
cd "$(dirname "$0")/.."
repeat=${TSAN_REPEAT:-10}
build=build/tsan

# libtsan2: g++'s ThreadSanitizer runtime, which ships apart from the compiler.
bash scripts/debian_packages.sh g++ libtsan2 libgtest-dev libicu-dev unicode-data nlohmann-json3-dev ninja-build cmake

tsan_flags="-fsanitize=thread -fno-omit-frame-pointer -g1"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
    -DKEL_BUILD_MODULE=OFF -DKEL_BUILD_TESTS=ON \
    -DCMAKE_CXX_FLAGS="$tsan_flags" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build "$build" --target kel_core_tests -j "${TSAN_BUILD_JOBS:-2}"

# A report stops the run at once with its own exit status, so that a report
# can never pass for a test failure or go unnoticed among passing tests.
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:history_size=4"
threaded='JournalPowerLoss.*:JournalWriterFailure.*:JournalWriterCheckpoint.*'
start=$SECONDS
status=0
"$build/kel-core/kel_core_tests" --gtest_filter="$threaded" --gtest_repeat="$repeat" --gtest_brief=1 || status=$?
# The journal files' helper threads preparing stretches while appends fill
# the ones before, chunks read ahead of a decoder, and replays indexing
# aside: once, as their appends and reads copy tens of megabytes.
if [ "$status" = 0 ]; then
    "$build/kel-core/kel_core_tests" --gtest_filter='JournalFile.*:ReadAhead.*:ArenaLoad.*ReadsAhead*:ChangeReplay.*' \
        --gtest_brief=1 || status=$?
fi
# The module, for the failing journal under several writing threads. The
# interpreter is not instrumented: the runtime is preloaded, and what it
# reports is in the module's code. The test's child interpreters inherit the
# preload; their reports go to files, so that none can pass for a failed test.
if [ "$status" = 0 ]; then
    repo=$PWD
    venv=$repo/build/tsan-venv
    [ -x "$venv/bin/python" ] || python3 -m venv "$venv"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check pytest scikit-build-core
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation --force-reinstall \
        --no-deps -C build-dir=build/tsan-module -C install.strip=false \
        -C cmake.define.CMAKE_CXX_FLAGS="$tsan_flags" .
    reports=$repo/build/tsan-logs
    rm -rf "$reports"
    mkdir -p "$reports"
    scratch=$(mktemp -d)
    (cd "$scratch" && LD_PRELOAD="$(g++ -print-file-name=libtsan.so)" \
        TSAN_OPTIONS="$TSAN_OPTIONS:log_path=$reports/report" \
        "$venv/bin/python" -m pytest -q -p no:cacheprovider -p no:faulthandler \
        "$repo/tests/test_journal_failures.py" -k several_threads) || status=$?
    rm -rf "$scratch"
    for report in "$reports"/report*; do
        [ -e "$report" ] || continue
        cat "$report"
        status=66
    done
fi
echo "tsan: the journal's threaded tests, $repeat runs, the files', read-ahead and replay tests once, and the" \
    "module's failing journal under writing threads, in $((SECONDS - start)) s"
case $status in
    0) echo "tsan: no reports" ;;
    66) echo "tsan: ThreadSanitizer reported a data race or a lock fault" >&2; exit 1 ;;
    *) echo "tsan: tests failed (status $status)" >&2; exit 1 ;;
esac
