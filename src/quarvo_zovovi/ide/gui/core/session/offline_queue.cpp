// The offline queue.
#include <quarvo_zovovi/ide/gui/core/session/offline_queue.h>

#include <algorithm>

namespace quarvo_zovovi::ide::gui::detail {

// The size check counts the waiting message of the same key as already gone, so a replacement only
// needs room for the difference. For example, with max_bytes_ 100 and 90 bytes queued, 30 of them
// under key k, a new 35-byte message of key k gives 90 - 30 + 35 = 95, which fits.
OfflineQueue::Put OfflineQueue::put(Item&& item, std::vector<Item>& expired) {
    std::lock_guard lock(mutex_);
    // Once a connection has opened nothing is kept, and the caller sends the message directly.
    if (open_) return Put::open;
    const Clock::time_point now = Clock::now();
    // Old messages expire first, so the bytes they free count toward the room for this one.
    expire(now, expired);
    std::size_t bytes = bytes_;
    auto same_key = items_.end();
    if (!item.key.empty()) {
        same_key = std::find_if(items_.begin(), items_.end(),
                                [&](const Item& i) { return i.key == item.key; });
        if (same_key != items_.end()) bytes -= same_key->text.size();
    }
    // When the message does not fit, the queue is left as it was, and the older message of the
    // same key still waits.
    if (bytes + item.text.size() > max_bytes_) return Put::full;
    // The newer message of a key goes behind the others, in the older one's stead.
    if (same_key != items_.end()) items_.erase(same_key);
    item.since = now;
    bytes_ = bytes + item.text.size();
    items_.push_back(std::move(item));
    return Put::waiting;
}

// Expired messages go out first; the rest move out in order, and bytes_ restarts at zero with the
// queue empty.
std::vector<OfflineQueue::Item> OfflineQueue::open(std::vector<Item>& expired) {
    std::lock_guard lock(mutex_);
    expire(Clock::now(), expired);
    open_ = true;
    bytes_ = 0;
    std::vector<Item> items(std::make_move_iterator(items_.begin()),
                            std::make_move_iterator(items_.end()));
    items_.clear();
    return items;
}

void OfflineQueue::close() {
    std::lock_guard lock(mutex_);
    open_ = false;
}

std::vector<OfflineQueue::Item> OfflineQueue::take_expired() {
    std::vector<Item> expired;
    std::lock_guard lock(mutex_);
    expire(Clock::now(), expired);
    return expired;
}

std::size_t OfflineQueue::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

void OfflineQueue::expire(Clock::time_point now, std::vector<Item>& expired) {
    // put() stamps each message with now under the lock and pushes it to the back, so the front is
    // always the oldest, and the loop stops at the first message young enough.
    while (!items_.empty() && now - items_.front().since > max_age_) {
        bytes_ -= items_.front().text.size();
        expired.push_back(std::move(items_.front()));
        items_.pop_front();
    }
}

}  // namespace quarvo_zovovi::ide::gui::detail
