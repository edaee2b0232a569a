// permessage-deflate by zlib: raw deflate streams, each message ended by a sync flush whose
// last four bytes (00 00 FF FF) are left off on the wire.
#include <quarvo_zovovi/ide/gui/core/wire/deflate.h>

#include <zlib.h>

#include <algorithm>
#include <boost/beast/http/rfc7230.hpp>
#include <charconv>

namespace quarvo_zovovi::ide::gui::detail::wire {

namespace http = boost::beast::http;

namespace {

// The four bytes that end a sync flush. Deflater::deflate cuts them from its output, and
// Inflater::finish feeds them back to zlib at a message's end.
constexpr std::string_view flush_tail{"\x00\x00\xff\xff", 4};

class Category final : public boost::system::error_category {
  public:
    const char* name() const noexcept override { return "quarvo.deflate"; }
    std::string message(int e) const override {
        // Any value other than bad_answer, bad_data included, gets the text about deflate data.
        return DeflateError(e) == DeflateError::bad_answer
                   ? "the server's permessage-deflate answer is not one the offer allows"
                   : "a compressed message is not valid deflate data";
    }
};

// A window size of 8 to 15 bits; anything else is -1.
int window_bits(std::string_view value) {
    // A quoted value is read without its quotes. For example, "\"12\"" gives 12, while "7" and
    // "12x" give -1, because the digits must fill the whole value.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    int bits = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), bits);
    return ec == std::errc{} && end == value.data() + value.size() && bits >= 8 && bits <= 15
               ? bits
               : -1;
}

bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // Or-ing 0x20 folds ASCII upper case into lower case: 'P' (0x50) becomes 'p' (0x70). The
        // four-iterator std::equal also requires equal lengths.
        return (x | 0x20) == (y | 0x20);
    });
}

}  // namespace

// Never destroyed: a network thread left behind by a timed-out stop may still describe an
// error while the process exits.
const boost::system::error_category& deflate_category() {
    static const Category* const category = new Category;
    return *category;
}

DeflateTerms read_deflate_answer(std::string_view field, boost::system::error_code& ec) {
    ec = {};
    DeflateTerms terms;
    // An empty field gives no extension. Then the terms come back with agreed false and ec clear:
    // the server declined, which is no error.
    for (const auto& extension : http::ext_list{field}) {
        // One extension was offered: the answer may hold it once, and nothing else.
        if (terms.agreed || !iequals(extension.first, "permessage-deflate")) {
            ec = DeflateError::bad_answer;
            return {};
        }
        terms.agreed = true;
        // One flag per known parameter, indexed by `which` below (0 to 3), so a second occurrence
        // of any of them is refused.
        bool seen[4] = {};
        for (const auto& [name, value] : extension.second) {
            const std::string_view n{name.data(), name.size()};
            const std::string_view v{value.data(), value.size()};
            int which = -1;
            bool ok = false;
            if (iequals(n, "server_no_context_takeover")) {
                // These two parameters take no value, so "server_no_context_takeover=1" fails.
                which = 0, ok = v.empty();
                terms.server_no_context_takeover = true;
            } else if (iequals(n, "client_no_context_takeover")) {
                which = 1, ok = v.empty();
                terms.client_no_context_takeover = true;
            } else if (iequals(n, "server_max_window_bits")) {
                // Any window the server deflates with inflates with the largest.
                which = 2, ok = window_bits(v) > 0;
            } else if (iequals(n, "client_max_window_bits")) {
                which = 3;
                // Without a value the client may keep its 15-bit window. With "10" it must deflate
                // with 10. The server's window is only checked, never stored.
                const int bits = v.empty() ? 15 : window_bits(v);
                ok = bits > 0;
                terms.client_max_window_bits = bits;
            }
            // A negative `which` is an unknown parameter. std::exchange returns the flag's old
            // value, so only a repeat finds it already set.
            if (which < 0 || !ok || std::exchange(seen[which], true)) {
                ec = DeflateError::bad_answer;
                return {};
            }
        }
    }
    return terms;
}

struct Inflater::Stream {
    z_stream z{};
    Stream() {
        // Negative window bits make zlib read raw deflate with no header. 15 is the largest
        // window, so data deflated with any smaller window inflates too.
        if (inflateInit2(&z, -15) != Z_OK) throw std::bad_alloc();
    }
    ~Stream() { inflateEnd(&z); }
};

Inflater::Inflater() : z_(std::make_unique<Stream>()) {}
Inflater::~Inflater() = default;

bool Inflater::write(std::string_view in, std::string& out, std::size_t limit, bool& too_big) {
    too_big = false;
    z_stream& z = z_->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(in.size());
    for (;;) {
        // One byte past the limit tells a message at the limit from one over it.
        const std::size_t room =
            std::min<std::size_t>(std::max<std::size_t>(16 * 1024, out.size()),
                                  limit + 1 - std::min(out.size(), limit + 1));
        if (room == 0) {
            too_big = true;
            return false;
        }
        const std::size_t before = out.size();
        out.resize(before + room);
        z.next_out = reinterpret_cast<Bytef*>(out.data() + before);
        z.avail_out = uInt(room);
        const int r = inflate(&z, Z_SYNC_FLUSH);
        // Keeps only the bytes inflate wrote.
        out.resize(before + room - z.avail_out);
        if (r == Z_STREAM_END) {
            // A final block ends the stream; what follows starts a new one.
            inflateReset(&z);
        } else if (r != Z_OK && r != Z_BUF_ERROR) {
            return false;
        }
        if (out.size() > limit) {
            too_big = true;
            return false;
        }
        // Done when all input is used and output space is left. A buffer filled exactly may still
        // have output pending, so the loop goes round again.
        if (z.avail_in == 0 && z.avail_out != 0) return true;
        if (r == Z_BUF_ERROR && z.avail_out != 0) return false;  // no progress with input left
    }
}

bool Inflater::finish(std::string& out, std::size_t limit, bool& too_big, bool reset) {
    // With `reset`, each message inflates without the previous one's history; the sender must have
    // deflated it the same way.
    if (!write(flush_tail, out, limit, too_big)) return false;
    if (reset) inflateReset(&z_->z);
    return true;
}

struct Deflater::Stream {
    z_stream z{};
    explicit Stream(int bits) {
        // Raw deflate again, with the same negative bits, at zlib's default level, memory level 8
        // and strategy.
        if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -bits, 8, Z_DEFAULT_STRATEGY) !=
            Z_OK)
            throw std::bad_alloc();
    }
    ~Stream() { deflateEnd(&z); }
};

Deflater::Deflater(int window_bits, bool reset_each_message)
    : z_(window_bits >= 9 ? std::make_unique<Stream>(window_bits) : nullptr),
      reset_(reset_each_message) {}
Deflater::~Deflater() = default;

std::string Deflater::deflate(std::string_view message) {
    z_stream& z = z_->z;
    // deflateBound covers the input's worst case; the extra 16 bytes leave room for the flush's
    // marker.
    std::string out(deflateBound(&z, uLong(message.size())) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
    z.avail_in = uInt(message.size());
    std::size_t used = 0;
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        z.avail_out = uInt(out.size() - used);
        ::deflate(&z, Z_SYNC_FLUSH);
        used = out.size() - z.avail_out;
        // Space left after a sync flush means all input was taken and flushed. A full buffer is
        // doubled, and the call resumes where it stopped.
        if (z.avail_out != 0) break;
        out.resize(out.size() * 2);
    }
    // The guard gives an empty result rather than wrapping around when fewer than four bytes came
    // out.
    out.resize(used >= flush_tail.size() ? used - flush_tail.size() : 0);
    // With reset_, each message is deflated with no earlier message as context.
    if (reset_) deflateReset(&z);
    return out;
}

}  // namespace quarvo_zovovi::ide::gui::detail::wire
