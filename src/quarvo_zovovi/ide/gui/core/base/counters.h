// The client's counters: written by the network thread, read by stats() from any thread
// without a lock (relaxed atomics: each is a reading on its own, not a snapshot).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quarvo_zovovi::ide::gui::detail {

struct Counters {
    std::atomic<uint64_t> frames_in{0}, bytes_in{0}, frames_out{0}, bytes_out{0};
    std::atomic<uint64_t> dispatched{0}, connections{0};
    std::atomic<size_t> pending{0};
    std::atomic<int64_t> ping_round_trip_us{-1};
    std::atomic<uint64_t> read_pauses{0};
    std::atomic<int64_t> read_pause_us{0};
    std::atomic<bool> reading_paused{false};
    std::atomic<size_t> backlog_frames{0}, backlog_bytes{0}, outbox_bytes{0};

    static void add(std::atomic<uint64_t>& counter, uint64_t n) {
        counter.fetch_add(n, std::memory_order_relaxed);
    }
};

}  // namespace quarvo_zovovi::ide::gui::detail
