// What a connection writes: its frames, and the queue of pings and pongs that go ahead of the
// messages. Network thread only.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include <quarvo_zovovi/ide/gui/core/base/policy.h>

namespace quarvo_zovovi::ide::gui::detail::wire {

struct Outgoing {
    enum Kind { message, ping, pong, close } kind = message;
    std::string text = {};
};

// Pings and pongs in the order they are due. Every ping the peer sends gets its pong while the
// pongs waiting stay within policy::max_queued_pong_bytes (each counted with
// policy::queued_pong_overhead); past that the last waiting pong answers the latest ping
// instead (RFC 6455 5.5.3): a peer that pings and does not read cannot grow the queue.
class ControlQueue {
  public:
    void ping() { queue_.push_back(Outgoing{Outgoing::ping}); }
    void pong(std::string_view payload) {
        const std::size_t cost = policy::queued_pong_overhead + payload.size();
        if (pong_bytes_ + cost > policy::max_queued_pong_bytes) {
            for (auto it = queue_.rbegin(); it != queue_.rend(); ++it)
                if (it->kind == Outgoing::pong) {
                    pong_bytes_ = pong_bytes_ - it->text.size() + payload.size();
                    it->text.assign(payload);
                    return;
                }
        }
        pong_bytes_ += cost;
        queue_.push_back(Outgoing{Outgoing::pong, std::string(payload)});
    }
    bool empty() const { return queue_.empty(); }
    std::size_t size() const { return queue_.size(); }
    Outgoing pop() {
        Outgoing item = std::move(queue_.front());
        queue_.pop_front();
        if (item.kind == Outgoing::pong)
            pong_bytes_ -= policy::queued_pong_overhead + item.text.size();
        return item;
    }
    void clear() {
        queue_.clear();
        pong_bytes_ = 0;
    }

  private:
    std::deque<Outgoing> queue_;
    std::size_t pong_bytes_ = 0;
};

}  // namespace quarvo_zovovi::ide::gui::detail::wire
