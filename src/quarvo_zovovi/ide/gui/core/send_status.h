// What became of a message the host handed to the client to send.
#pragma once

#include <string>

namespace quarvo_zovovi::ide::gui {

/// What became of a message handed to WebSocketClient::send().
struct SendStatus {
    enum State {
        sent,     ///< handed to the open connection, to be written in order
        waiting,  ///< kept for the next connection (ClientOptions::offline_queue_bytes)
        refused,  ///< not sent; `why` says why, and a log line says it too
    } state = refused;
    std::string why;  ///< for `refused`: "not connected", "offline queue full", ...
    /// True unless refused.
    explicit operator bool() const { return state != refused; }
};

}  // namespace quarvo_zovovi::ide::gui
