// permessage-deflate (RFC 7692) for the client's own frames: the offer, the server's answer,
// and zlib's raw inflate and deflate of one message at a time. Network thread only.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quarvo_zovovi::ide::gui::detail::wire {

// The extension as the client offers it: the server may also limit the client's window.
inline constexpr std::string_view deflate_offer = "permessage-deflate; client_max_window_bits";

// What the server's Sec-WebSocket-Extensions field agreed to.
struct DeflateTerms {
    bool agreed = false;  // the server took the extension
    bool server_no_context_takeover = false;
    bool client_no_context_takeover = false;
    int client_max_window_bits = 15;
};

// Reads the server's answer to the offer. An answer the offer does not allow (another
// extension, a parameter twice, one unknown or out of range) fails the handshake, as RFC 7692
// requires; `ec` says so.
DeflateTerms read_deflate_answer(std::string_view field, boost::system::error_code& ec);

// The failures of this unit, in their own category.
enum class DeflateError { bad_answer = 1, bad_data };
const boost::system::error_category& deflate_category();
inline boost::system::error_code make_error_code(DeflateError e) {
    return {int(e), deflate_category()};
}

// Inflates the messages of one connection. A message comes in pieces (each frame's payload,
// as much of a frame as has arrived); the output is checked against a bound as it grows.
class Inflater {
  public:
    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Appends what `in` inflates to to `out`; false when the data is not deflate's or `out`
    // would pass `limit` bytes (`too_big` says which).
    bool write(std::string_view in, std::string& out, std::size_t limit, bool& too_big);
    // The message's end (the four bytes the sender left off); with `reset`, the next message
    // starts without this one's context.
    bool finish(std::string& out, std::size_t limit, bool& too_big, bool reset);

  private:
    struct Stream;
    std::unique_ptr<Stream> z_;
};

// Deflates the client's messages. An unusable window (8 bits, which zlib's raw deflate does
// not make) leaves usable() false: the client then sends its messages uncompressed.
class Deflater {
  public:
    Deflater(int window_bits, bool reset_each_message);
    ~Deflater();
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    bool usable() const { return z_ != nullptr; }
    // The message compressed, without the four bytes of the sync flush's end.
    std::string deflate(std::string_view message);

  private:
    struct Stream;
    std::unique_ptr<Stream> z_;
    bool reset_;
};

}  // namespace quarvo_zovovi::ide::gui::detail::wire

template <>
struct boost::system::is_error_code_enum<quarvo_zovovi::ide::gui::detail::wire::DeflateError>
    : std::true_type {};
