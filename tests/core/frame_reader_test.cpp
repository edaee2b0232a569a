// The frame reader on its own: the same events however the bytes are split into reads, the
// message bound at its limit, and what it asks for before a frame is whole. What it answers to
// malformed frames is the conformance suite's, against a real server.
#include <gtest/gtest.h>

#include <cstdint>

#include "frame_events.h"

using quarvo_test::frame_events;
using quarvo_zovovi::ide::gui::detail::FrameReader;

namespace {

std::string frame(uint8_t opcode, std::string_view payload, bool fin = true) {
    std::string out{char((fin ? 0x80 : 0) | opcode)};
    const uint64_t n = payload.size();
    if (n < 126) {
        out += char(n);
    } else if (n < 65536) {
        out += char(126);
        for (int i = 1; i >= 0; --i) out += char((n >> (8 * i)) & 0xFF);
    } else {
        out += char(127);
        for (int i = 7; i >= 0; --i) out += char((n >> (8 * i)) & 0xFF);
    }
    return out + std::string(payload);
}

constexpr uint8_t cont = 0x0, text = 0x1, close_op = 0x8, ping = 0x9, pong = 0xA;

}  // namespace

// Catches state lost between reads: a header, a length or a code point split across two reads.
TEST(FrameReader, EveryWayOfSplittingTheBytesGivesTheSameEvents) {
    const std::string big(70000, 'b');
    const std::string bytes =
        frame(text, "caf\xc3\xa9") + frame(ping, "p?") + frame(text, "{\"a\": \xe2\x82", false) +
        frame(pong, "") + frame(cont, "\xac", false) + frame(cont, "}") + frame(text, big) +
        frame(text, std::string(300, 'm')) + frame(text, "") +
        frame(close_op, std::string("\x03\xe8") + "bye") + frame(text, "late");
    const std::vector<std::string> expected = {"text:caf\xc3\xa9",
                                               "ping:p?",
                                               "pong:",
                                               "text:{\"a\": \xe2\x82\xac}",
                                               "text:" + big,
                                               "text:" + std::string(300, 'm'),
                                               "text:",
                                               "close:1000:bye"};
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                             std::size_t{125}, std::size_t{65536}, bytes.size()}) {
        SCOPED_TRACE(step);
        EXPECT_EQ(frame_events(bytes, step, 1u << 20), expected);
    }
}

// Catches an off-by-one at max_message_bytes, in one frame and summed over fragments.
TEST(FrameReader, MessagesUpToTheBoundPassAndOneByteMoreFails) {
    const std::string at(1000, 'x');
    struct Row {
        std::string bytes;
        std::string first;
    } rows[] = {
        {frame(text, at), "text:" + at},
        {frame(text, at + "x"), "error:1009"},
        {frame(text, at.substr(0, 600), false) + frame(cont, at.substr(600)), "text:" + at},
        {frame(text, at.substr(0, 600), false) + frame(cont, at.substr(599)), "error:1009"},
    };
    for (const Row& row : rows) EXPECT_EQ(frame_events(row.bytes, 64, 1000).front(), row.first);
}

// Catches a reader that asks for too little (the read loop would spin) and one that copies a
// whole message out of the read buffer.
TEST(FrameReader, AsksForTheWholeFrameAndHandsAMessageWhereItLies) {
    const std::string bytes = frame(text, std::string(1000, 'x'));
    FrameReader reader(1u << 20);
    std::size_t consumed = 0;
    for (std::size_t have : {std::size_t{1}, std::size_t{3}, std::size_t{500}}) {
        const FrameReader::Event e = reader.next(bytes.data(), have, consumed);
        EXPECT_EQ(e.kind, FrameReader::Kind::need_more);
        EXPECT_EQ(e.needed, have < 4 ? (have < 2 ? 2u : 4u) : 1004u) << have;
        EXPECT_EQ(consumed, 0u);
    }
    const FrameReader::Event e = reader.next(bytes.data(), bytes.size(), consumed);
    ASSERT_EQ(e.kind, FrameReader::Kind::message);
    EXPECT_EQ(e.payload.data(), bytes.data() + 4);
    EXPECT_EQ(consumed, bytes.size());
}
