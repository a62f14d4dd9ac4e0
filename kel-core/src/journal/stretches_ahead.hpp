// Keeps a journal file prepared a stretch ahead of its appends. Preparing
// (reserving the space, and whatever else the file's appends need of it)
// costs the kernel about as much as the appends that fill it: a helper
// thread does it while the appends fill the stretch before, so that an
// append waits only when it has caught up, and then prepares on its own
// thread, so that a refusal (a full disk) is reported by the append that
// needs the room. The helper lives as long as the file is open.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kel {

class StretchesAhead {
public:
    // Small enough that the helper's work stays close to what is written,
    // large enough that preparing is rare.
    static constexpr uint64_t kStretch = uint64_t{4} << 20;

    // Makes [from, to) of the file ready for appends; the error if not. Run
    // on the helper thread, or on the appending thread with the helper idle,
    // never on both at once.
    using Prepare = std::function<std::optional<std::string>(uint64_t from, uint64_t to)>;

    // The file is ready up to `capacity` to begin with; the helper starts on
    // the next stretch at once.
    StretchesAhead(uint64_t capacity, Prepare prepare);
    ~StretchesAhead() { stop(); }
    StretchesAhead(const StretchesAhead&) = delete;
    StretchesAhead& operator=(const StretchesAhead&) = delete;

    // How far the file is ready.
    uint64_t capacity() const { return capacity_.load(std::memory_order_acquire); }
    // An append has filled the file up to `size`: from half a stretch before
    // the end of what is ready, the helper prepares the next stretch.
    void appended(uint64_t size);
    // Makes the file ready up to at least `needed` on the calling thread,
    // once the helper is idle; `first(to)`, if given, runs before the
    // preparation, with the helper still held idle.
    std::optional<std::string> reserve_now(uint64_t needed,
                                           const std::function<std::optional<std::string>(uint64_t to)>& first = {});
    // Ends the helper, before the file it prepares goes. Nothing is
    // prepared ahead afterwards.
    void stop();

private:
    void helper_loop();

    const Prepare prepare_;
    // Only the helper and reserve_now (with the helper idle) raise it.
    std::atomic<uint64_t> capacity_;
    uint64_t asked_at_ = UINT64_MAX;  // the capacity the helper was last asked to grow; appends only

    std::mutex mutex_;
    std::condition_variable changed_;
    bool wanted_ = true;  // the next stretch is asked for
    bool busy_ = false;   // the helper is preparing it
    bool stopping_ = false;
    std::thread helper_;
};

}  // namespace kel
