// The choice of wire: the client's own frames, or Beast's stream for permessage-deflate.
#include <quarvo_zovovi/ide/gui/core/wire/connection.h>

namespace quarvo_zovovi::ide::gui::detail {

std::shared_ptr<Connection> make_connection(const boost::asio::any_io_executor& ex,
                                            boost::asio::ssl::context* tls, FrameSink& sink,
                                            Counters& counters, const Timings& timings,
                                            const ClientOptions& options) {
    // Beast inflates; the client's own reader takes every message of a socket read in one pass.
    return options.permessage_deflate
               ? wire::make_beast_connection(ex, tls, sink, counters, timings, options)
               : wire::make_frame_connection(ex, tls, sink, counters, timings, options);
}

}  // namespace quarvo_zovovi::ide::gui::detail
