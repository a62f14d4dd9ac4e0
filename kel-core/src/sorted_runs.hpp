// A sorted sequence of distinct entries kept in short runs: each run a vector
// of at most kRunMax entries, the runs in order. Appending past the largest
// entry touches only the last run; any other insert or erase finds its run by
// binary search and moves at most one run's entries (and the run headers when
// a run splits, merges or empties). Erases merge a run that has become small
// into a neighbour, so that of any two neighbouring runs one is at least a
// quarter full.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kel {

template <class Entry, class Less>
class SortedRuns {
public:
    static constexpr size_t kRunMax = 256;
    using Run = std::vector<Entry>;

    // Adds `e` unless an equal entry is present.
    void insert(const Entry& e) {
        if (runs_.empty() || Less{}(runs_.back().back(), e)) {
            if (runs_.empty() || runs_.back().size() == kRunMax) {
                runs_.emplace_back();
                // A list that has filled a run is long: give the next one its
                // full size at once instead of growing it step by step.
                if (runs_.size() > 1) runs_.back().reserve(kRunMax);
            }
            runs_.back().push_back(e);
            ++size_;
            return;
        }
        // Most other inserts land in the last run too (an entry that ties
        // with the newest on its first sort field): skip the search for it.
        size_t r = Less{}(e, runs_.back().front()) ? run_for(e) : runs_.size() - 1;
        auto at = std::lower_bound(runs_[r].begin(), runs_[r].end(), e, Less{});
        if (!Less{}(e, *at)) return;  // `at` is valid: the run's last entry is not less than e
        if (runs_[r].size() == kRunMax) {
            Run upper(runs_[r].begin() + kRunMax / 2, runs_[r].end());
            runs_[r].resize(kRunMax / 2);
            runs_.insert(runs_.begin() + static_cast<ptrdiff_t>(r) + 1, std::move(upper));
            if (Less{}(runs_[r].back(), e)) ++r;
            at = std::lower_bound(runs_[r].begin(), runs_[r].end(), e, Less{});
        }
        runs_[r].insert(at, e);
        ++size_;
    }

    // Removes the entry equal to `e`; false when there is none.
    bool erase(const Entry& e) {
        const size_t r = run_for(e);
        if (r == runs_.size()) return false;
        Run& run = runs_[r];
        const auto at = std::lower_bound(run.begin(), run.end(), e, Less{});
        if (Less{}(e, *at)) return false;
        run.erase(at);
        --size_;
        if (run.empty()) {
            runs_.erase(runs_.begin() + static_cast<ptrdiff_t>(r));
        } else if (run.size() < kRunMax / 4) {
            if (r + 1 < runs_.size() && run.size() + runs_[r + 1].size() <= kRunMax / 2) {
                merge_into_previous(r + 1);
            } else if (r > 0 && run.size() + runs_[r - 1].size() <= kRunMax / 2) {
                merge_into_previous(r);
            }
        }
        return true;
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const std::vector<Run>& runs() const { return runs_; }

private:
    // The first run whose last entry is not less than `e`.
    size_t run_for(const Entry& e) const {
        const auto it = std::partition_point(runs_.begin(), runs_.end(),
                                             [&](const Run& run) { return Less{}(run.back(), e); });
        return static_cast<size_t>(it - runs_.begin());
    }
    void merge_into_previous(size_t r) {
        runs_[r - 1].insert(runs_[r - 1].end(), runs_[r].begin(), runs_[r].end());
        runs_.erase(runs_.begin() + static_cast<ptrdiff_t>(r));
    }

    std::vector<Run> runs_;
    size_t size_ = 0;
};

}  // namespace kel
