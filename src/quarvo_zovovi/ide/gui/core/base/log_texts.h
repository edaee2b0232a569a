// Pieces of the log lines that several parts write, so each has one form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarvo_zovovi::ide::gui::detail {

// "[WebSocketClient] Send error: " and the description: the one form of every send error.
inline std::string send_error_text(std::string_view description) {
    return "[WebSocketClient] Send error: " + std::string(description);
}

// Bytes as whole MiB, rounded ("3 MiB"), for the log lines on the client's bounds.
inline std::string mib(std::size_t bytes) {
    return std::to_string((bytes + (std::size_t{1} << 19)) >> 20) + " MiB";
}

}  // namespace quarvo_zovovi::ide::gui::detail
