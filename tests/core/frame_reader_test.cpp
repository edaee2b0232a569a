// The frame reader on its own: the same events however the bytes are split into reads, the
// message bound at its limit, and what it asks for before a frame is whole. What it answers to
// malformed frames is the conformance suite's, against a real server.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>

#include "frame_events.h"

#include <quarvo_zovovi/ide/gui/core/wire/outgoing.h>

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

namespace {

// Raw deflate as a server compresses a message (RFC 7692), on a stream kept across messages.
class Compressor {
  public:
    Compressor() { deflateInit2(&z_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); }
    ~Compressor() { deflateEnd(&z_); }
    std::string operator()(std::string_view text) {
        std::string out(text.size() + 64, '\0');
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        z_.avail_in = uInt(text.size());
        z_.next_out = reinterpret_cast<Bytef*>(out.data());
        z_.avail_out = uInt(out.size());
        ::deflate(&z_, Z_SYNC_FLUSH);
        out.resize(out.size() - z_.avail_out - 4);  // without 00 00 FF FF
        return out;
    }

  private:
    z_stream z_{};
};

constexpr uint8_t rsv1 = 0x40;

}  // namespace

// Catches inflate state lost between reads or messages (the second message refers back to
// the first), the bound checked before inflating instead of after, and RSV1 taken where
// RFC 7692 does not allow it.
TEST(FrameReader, CompressedMessagesInflateAtAnySplitWithinTheBound) {
    Compressor deflated;
    const std::string first = std::string(2000, 'a') + "caf\xc3\xa9";
    const std::string second = first + "!";
    std::string bytes = frame(text | rsv1, deflated(first));
    const std::string part = deflated(second);
    bytes += frame(text | rsv1, part.substr(0, 3), false) + frame(ping, "p") +
             frame(cont, part.substr(3));
    const std::vector<std::string> expected = {"text:" + first, "ping:p", "text:" + second,
                                               "more"};
    for (std::size_t step : {std::size_t{1}, std::size_t{5}, bytes.size()})
        EXPECT_EQ(frame_events(bytes, step, second.size(), true), expected) << step;

    struct Row {
        const char* name;
        std::string bytes;
        bool deflate;
        std::string last;
    } rows[] = {
        {"one byte over after inflating", frame(text | rsv1, Compressor{}(second + "x")), true,
         "error:1009"},
        {"RSV1 without the extension", frame(text | rsv1, Compressor{}(first)), false,
         "error:1002"},
        {"RSV1 on a continuation", frame(text, "a", false) + frame(cont | rsv1, "b"), true,
         "error:1002"},
        {"RSV1 on a ping", frame(ping | rsv1, ""), true, "error:1002"},
        {"not deflate data", frame(text | rsv1, "\xff\xff\xff"), true, "error:1007"},
        {"invalid text inside", frame(text | rsv1, Compressor{}("a\xff")), true, "error:1007"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(frame_events(row.bytes, 7, second.size(), row.deflate).back(), row.last)
            << row.name;
}

// Catches invalid text found only once its frame is whole: the connection fails as soon as
// the bytes that make it invalid are in, plain or compressed.
TEST(FrameReader, InvalidTextFailsBeforeItsFrameIsWhole) {
    const std::string bad = "\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5\xf4\x90\x80\x80" +
                            std::string(50000, 'e');
    for (const bool compressed : {false, true}) {
        const std::string bytes = compressed ? frame(text | rsv1, Compressor{}(bad))
                                             : frame(text, bad);
        FrameReader reader(1u << 20);
        if (compressed) reader.use_deflate(false);
        std::size_t consumed = 0;
        // The header and the text up to the invalid code point's second byte.
        const std::size_t in = compressed ? bytes.size() - 8 : 4 + 13;
        EXPECT_EQ(reader.next(bytes.data(), in, consumed).kind, FrameReader::Kind::error)
            << compressed;
        EXPECT_EQ(reader.fail_code(), 1007);
    }
}

// Catches a pong queue that grows with a peer's pings, and one that drops a ping's answer
// while there is room.
TEST(ControlQueue, EveryPingGetsItsPongUpToTheByteBound) {
    namespace policy = quarvo_zovovi::ide::gui::detail::policy;
    quarvo_zovovi::ide::gui::detail::wire::ControlQueue queue;
    const auto payload = [](int i) {
        const std::string n = std::to_string(i);
        return n + std::string(125 - n.size(), '.');
    };
    const std::size_t fit = policy::max_queued_pong_bytes / (policy::queued_pong_overhead + 125);
    queue.ping();
    for (int i = 1; i <= 500; ++i) queue.pong(payload(i));
    ASSERT_EQ(queue.size(), 1 + fit);
    EXPECT_EQ(queue.pop().kind, quarvo_zovovi::ide::gui::detail::wire::Outgoing::ping);
    for (std::size_t i = 1; i < fit; ++i) EXPECT_EQ(queue.pop().text, payload(int(i)));
    EXPECT_EQ(queue.pop().text, payload(500));  // the last answers the latest
    for (std::size_t i = 0; i < fit; ++i) queue.pong(payload(int(i)));
    EXPECT_EQ(queue.size(), fit) << "the room written pongs left is there again";
}
