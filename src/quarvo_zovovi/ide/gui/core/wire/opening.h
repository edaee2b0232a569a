// The opening steps of a connection up to its WebSocket handshake, the same for both wires:
// TCP (to the proxy and through its tunnel when one is set) and TLS. Network thread only.
#pragma once

#include <optional>

#include <quarvo_zovovi/ide/gui/core/wire/connection.h>
#include <quarvo_zovovi/ide/gui/core/wire/streams.h>

namespace quarvo_zovovi::ide::gui::detail::wire {

// Resolves and connects `stream` to the endpoint, or to the proxy and then through its
// CONNECT tunnel, within the opening time-out, and sets the socket's options. Nothing when it
// is connected; how the attempt ended otherwise.
awaitable<std::optional<Outcome>> open_tcp(TcpStream& stream, const Endpoint& endpoint,
                                           const ClientOptions& options, const Timings& timings);

#if QUARVO_WITH_TLS
// The TLS handshake, with the server's name for a host name. Nothing when it succeeded; the
// failure, with the certificate verification's reason when that was it, otherwise.
awaitable<std::optional<Outcome>> open_tls(TlsStream& stream, const Endpoint& endpoint);
#endif

}  // namespace quarvo_zovovi::ide::gui::detail::wire
