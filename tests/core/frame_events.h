// Runs the frame reader over bytes that arrive `step` at a time, as socket reads would bring
// them, and writes down what it reports: the frame reader's test and its fuzz target share it.
// Aborts where the reader breaks its own contract.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <quarvo_zovovi/ide/gui/core/wire/frame_reader.h>

namespace quarvo_test {

// "text:<message>", "ping:<payload>", "pong:<payload>", "close:<code>:<reason>",
// "error:<close code>", and "more" when the bytes ran out. With `deflate`, as after
// permessage-deflate was agreed with context take-over.
inline std::vector<std::string> frame_events(std::string_view bytes, std::size_t step,
                                             std::size_t max_message, bool deflate = false) {
    using quarvo_zovovi::ide::gui::detail::FrameReader;
    FrameReader reader(max_message);
    if (deflate) reader.use_deflate(false);
    std::vector<std::string> events;
    std::string buffer;
    std::size_t fed = 0;
    for (;;) {
        std::size_t consumed = 0;
        const FrameReader::Event e = reader.next(buffer.data(), buffer.size(), consumed);
        if (consumed > buffer.size()) std::abort();
        switch (e.kind) {
            case FrameReader::Kind::message:
                if (e.payload.size() > max_message) std::abort();
                events.push_back("text:" + std::string(e.payload));
                break;
            case FrameReader::Kind::ping:
            case FrameReader::Kind::pong:
                if (e.payload.size() > 125) std::abort();
                events.push_back(
                    std::string(e.kind == FrameReader::Kind::ping ? "ping:" : "pong:") +
                    std::string(e.payload));
                break;
            case FrameReader::Kind::close:
                events.push_back("close:" + std::to_string(reader.close_code()) + ":" +
                                 reader.close_reason());
                return events;
            case FrameReader::Kind::error:
                events.push_back("error:" + std::to_string(reader.fail_code()));
                return events;
            case FrameReader::Kind::need_more:
                buffer.erase(0, consumed);
                // Asking for bytes it already has would keep a reader waiting for nothing.
                if (e.needed <= buffer.size()) std::abort();
                if (fed == bytes.size()) {
                    events.push_back("more");
                    return events;
                }
                const std::size_t n = std::min(step, bytes.size() - fed);
                buffer.append(bytes.substr(fed, n));
                fed += n;
                continue;
        }
        buffer.erase(0, consumed);
    }
}

}  // namespace quarvo_test
