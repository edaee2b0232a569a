// The first opening step of a connection: TCP, to the proxy and through its tunnel when one is
// set (TLS's handshake follows, by the transport). Network thread only.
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

}  // namespace quarvo_zovovi::ide::gui::detail::wire
