#!/usr/bin/env bash
# Builds the core tests with ThreadSanitizer in a build tree of their own
# (build/tsan) and runs the journal's threaded tests a few times over: group
# commit with waiters sharing flushes under power cuts, the batch flusher,
# failures meeting concurrent waiters, and checkpoints moving the writer to a
# new file while writers and waiters race; then the journal files' tests,
# whose helper threads prepare the files ahead of their appends, and the
# snapshot decoder's, whose chunks another thread reads ahead, and the
# replays whose text index changes apply on a thread of their own. Any report
# fails the run.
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
echo "tsan: the journal's threaded tests, $repeat runs, and the files', read-ahead and replay tests once, in $((SECONDS - start)) s"
case $status in
    0) echo "tsan: no reports" ;;
    66) echo "tsan: ThreadSanitizer reported a data race or a lock fault" >&2; exit 1 ;;
    *) echo "tsan: tests failed (status $status)" >&2; exit 1 ;;
esac
