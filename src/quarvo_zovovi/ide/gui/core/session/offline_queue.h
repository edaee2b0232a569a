// What the host sends while no connection is open, kept in order for the next connection
// (ClientOptions::offline_queue_bytes). Bounded in bytes and in age; a message with a key takes
// the place of the waiting one of that key. Any thread: one lock guards it all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <quarvo_zovovi/ide/gui/core/base/timings.h>

namespace quarvo_zovovi::ide::gui::detail {

class OfflineQueue {
  public:
    struct Item {
        std::string text = {};        // the wire form
        std::string key = {};         // empty: none
        std::string type = {};        // the message's "type", for the log lines
        std::string request_id = {};  // a request's: its id and registration; empty otherwise
        uint64_t registration = 0;
        Clock::time_point since = {};  // set by put()
    };
    enum class Put {
        waiting,  // kept for the next connection
        open,     // a connection is open: send it the usual way
        full,     // it does not fit: not kept
    };

    OfflineQueue(std::size_t max_bytes, Clock::duration max_age)
        : max_bytes_(max_bytes), max_age_(max_age) {}

    bool enabled() const { return max_bytes_ > 0; }
    // Keeps `item` behind the others unless a connection is open or it does not fit. What has
    // waited longer than the age bound meanwhile goes to `expired`.
    Put put(Item&& item, std::vector<Item>& expired);
    // A connection has opened: everything still young enough, in order (the rest to
    // `expired`); from now on put() says open.
    std::vector<Item> open(std::vector<Item>& expired);
    // The connection has gone: put() keeps messages again.
    void close();
    // What has waited longer than the age bound.
    std::vector<Item> take_expired();
    std::size_t size() const;

  private:
    void expire(Clock::time_point now, std::vector<Item>& expired);  // under the lock

    const std::size_t max_bytes_;
    const Clock::duration max_age_;
    mutable std::mutex mutex_;  // everything below
    std::deque<Item> items_;
    std::size_t bytes_ = 0;
    bool open_ = false;
};

}  // namespace quarvo_zovovi::ide::gui::detail
