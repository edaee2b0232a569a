#include <cstdlib>
#include <string_view>

#include "frame_events.h"
#include "fuzz_targets.h"

namespace quarvo_fuzz {

namespace {

// UTF-8 as RFC 3629 has it, written apart from the reader's checker: no overlong form, no
// surrogate, nothing above U+10FFFF.
bool is_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
        const unsigned lead = b(0);
        const std::size_t n = lead < 0x80                   ? 1
                              : lead >= 0xC2 && lead < 0xE0 ? 2
                              : lead >= 0xE0 && lead < 0xF0 ? 3
                              : lead >= 0xF0 && lead < 0xF5 ? 4
                                                            : 0;
        if (n == 0 || i + n > s.size()) return false;
        uint32_t cp = n == 1 ? lead : lead & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            if ((b(k) & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b(k) & 0x3F);
        }
        if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

}  // namespace

int frame_reader(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the size of the reads and whether permessage-deflate was agreed;
    // the rest is what the server sent.
    const std::size_t step = 1 + data[0] % 61;
    const bool deflate = data[0] >= 0x80;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    constexpr std::size_t max_message = 4096;
    const auto whole = quarvo_test::frame_events(bytes, bytes.size() + 1, max_message, deflate);
    if (quarvo_test::frame_events(bytes, step, max_message, deflate) != whole) std::abort();
    for (const std::string& event : whole)
        if (event.rfind("text:", 0) == 0 && !is_utf8(std::string_view(event).substr(5)))
            std::abort();
    return 0;
}

}  // namespace quarvo_fuzz
