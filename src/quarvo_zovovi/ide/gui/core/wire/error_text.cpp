// The description of a failure.
#include <quarvo_zovovi/ide/gui/core/wire/error_text.h>

#if QUARVO_WITH_TLS
#include <openssl/err.h>

#include <boost/asio/ssl/error.hpp>
#endif

#include <boost/asio/error.hpp>
#include <boost/beast/websocket/error.hpp>

namespace quarvo_zovovi::ide::gui::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

std::string describe(const boost::system::error_code& ec) {
#if QUARVO_WITH_TLS
    if (ec.category() == asio::error::get_ssl_category()) {
        char buf[256];
        ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
        return buf;
    }
#endif
    return ec.message();
}

const std::string& closed_description() {
    // Never destroyed: a network thread left behind by a timed-out stop may still log it
    // while the process exits, after the destructors of statics made later than its exit wait.
    static const std::string& text =
        *new std::string(beast::error_code(beast::websocket::error::closed).message());
    return text;
}

}  // namespace quarvo_zovovi::ide::gui::detail
