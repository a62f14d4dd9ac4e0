// A sorted sequence of distinct entries kept in short runs: each run a vector
// of at most kRunMax entries, the runs in order. Appending past the largest
// entry touches only the last run; any other insert or erase finds its run by
// binary search and moves at most one run's entries (and the run headers when
// a run splits, merges or empties). Erases merge a run that has become small
// into a neighbour, so that of any two neighbouring runs one is at least a
// quarter full.
//
// The last run's header and a copy of the largest entry are held in the
// object itself: a list is usually appended to long after it was last
// touched, and an append then waits for no load beyond the object.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace kel {

template <class Entry, class Less>
class SortedRuns {
public:
    static constexpr size_t kRunMax = 256;
    using Run = std::vector<Entry>;

    // Adds `e` unless an equal entry is present.
    void insert(const Entry& e) {
        if (size_ == 0 || Less{}(last_, e)) {
            if (tail_.size() == kRunMax) {
                earlier_.push_back(std::move(tail_));
                // A list that has filled a run is long: give the next one its
                // full size at once instead of growing it step by step.
                tail_ = Run();
                tail_.reserve(kRunMax);
            }
            tail_.push_back(e);
            last_ = e;
            ++size_;
            return;
        }
        // Most other inserts land in the last run too (an entry that ties
        // with the newest on its first sort field).
        if (tail_.size() < kRunMax && !Less{}(e, tail_.front())) {
            const auto at = std::lower_bound(tail_.begin(), tail_.end(), e, Less{});
            if (!Less{}(e, *at)) return;  // `at` is valid: the run's last entry is not less than e
            tail_.insert(at, e);
            ++size_;
            return;
        }
        Runs runs = all_runs();
        size_t r = run_for(runs, e);
        auto at = std::lower_bound(runs[r].begin(), runs[r].end(), e, Less{});
        if (!Less{}(e, *at)) return restore(std::move(runs));  // `at` is valid: the run's last entry is not less than e
        if (runs[r].size() == kRunMax) {
            Run upper(runs[r].begin() + kRunMax / 2, runs[r].end());
            runs[r].resize(kRunMax / 2);
            runs.insert(runs.begin() + static_cast<ptrdiff_t>(r) + 1, std::move(upper));
            if (Less{}(runs[r].back(), e)) ++r;
            at = std::lower_bound(runs[r].begin(), runs[r].end(), e, Less{});
        }
        runs[r].insert(at, e);
        ++size_;
        restore(std::move(runs));
    }

    // Removes the entry equal to `e`; false when there is none.
    bool erase(const Entry& e) {
        if (size_ == 0 || Less{}(last_, e)) return false;
        Runs runs = all_runs();
        const size_t r = run_for(runs, e);
        Run& run = runs[r];
        const auto at = std::lower_bound(run.begin(), run.end(), e, Less{});
        if (Less{}(e, *at)) {
            restore(std::move(runs));
            return false;
        }
        run.erase(at);
        --size_;
        if (run.empty()) {
            runs.erase(runs.begin() + static_cast<ptrdiff_t>(r));
        } else if (run.size() < kRunMax / 4) {
            if (r + 1 < runs.size() && run.size() + runs[r + 1].size() <= kRunMax / 2) {
                merge_into_previous(runs, r + 1);
            } else if (r > 0 && run.size() + runs[r - 1].size() <= kRunMax / 2) {
                merge_into_previous(runs, r);
            }
        }
        restore(std::move(runs));
        return true;
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The runs in order: run(0) .. run(run_count() - 1).
    size_t run_count() const { return earlier_.size() + (size_ > 0); }
    const Run& run(size_t i) const { return i < earlier_.size() ? earlier_[i] : tail_; }
    // The largest entry, read from the object itself; only when not empty.
    const Entry& back() const { return last_; }

private:
    using Runs = std::vector<Run>;

    // Every run in one vector, for the edits that may touch any of them;
    // restore() puts them back. Both move run headers only.
    Runs all_runs() {
        Runs runs = std::move(earlier_);
        runs.push_back(std::move(tail_));
        earlier_ = Runs();
        tail_ = Run();
        return runs;
    }
    void restore(Runs&& runs) {
        if (!runs.empty()) {
            tail_ = std::move(runs.back());
            runs.pop_back();
        }
        earlier_ = std::move(runs);
        if (size_ > 0) last_ = tail_.back();
    }
    // The first run whose last entry is not less than `e`.
    static size_t run_for(const Runs& runs, const Entry& e) {
        const auto it = std::partition_point(runs.begin(), runs.end(),
                                             [&](const Run& run) { return Less{}(run.back(), e); });
        return static_cast<size_t>(it - runs.begin());
    }
    static void merge_into_previous(Runs& runs, size_t r) {
        runs[r - 1].insert(runs[r - 1].end(), runs[r].begin(), runs[r].end());
        runs.erase(runs.begin() + static_cast<ptrdiff_t>(r));
    }

    Runs earlier_;  // every run but the last
    Run tail_;      // the last run; empty only when the whole list is
    Entry last_{};  // tail_.back() while the list is not empty
    size_t size_ = 0;
};

}  // namespace kel
