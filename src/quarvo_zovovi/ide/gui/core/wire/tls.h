// The TLS configuration of the client's connections. Made on the network thread before each
// attempt.
#pragma once

#include <memory>
#include <string>

#include <quarvo_zovovi/ide/gui/core/client_options.h>

namespace boost::asio::ssl {
class context;
}

namespace quarvo_zovovi::ide::gui::detail {

// Verification as the options ask (off by default), the host name checked when CA certificates
// are given; the client's certificate when one is given. Throws std::runtime_error with a
// readable reason when the options cannot be applied (a CA file that cannot be read, PEM text
// that is not a certificate or key, a fingerprint that is not 64 hex digits).
// Without TLS in the build, throws std::runtime_error saying so.
std::shared_ptr<boost::asio::ssl::context> make_tls_context(const ClientOptions& options,
                                                            const std::string& host);

}  // namespace quarvo_zovovi::ide::gui::detail
