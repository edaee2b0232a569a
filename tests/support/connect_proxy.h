// A small proxy on a loopback port for tests: HTTP, taking CONNECT requests and optionally
// asking for one Proxy-Authorization value, or SOCKS5, optionally asking for one user name and
// password (RFC 1929); it tunnels to the host and port each request names. Any thread may call
// it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "test_server.h"

namespace quarvo_test {

class ConnectProxy {
  public:
    struct Options {
        // The Proxy-Authorization value required ("Basic ..."); empty: none.
        std::string authorization = {};
        // SOCKS5 instead of HTTP, with these credentials required (empty user: none).
        bool socks5 = false;
        std::string user = {}, password = {};
        // A host name this proxy resolves to 127.0.0.1 (a name Qt's proxy factory does not
        // take for a local one).
        std::string alias = {};
    };
    explicit ConnectProxy(Options options);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    uint16_t port() const;
    // Each request's method and target ("CONNECT 127.0.0.1:8000") and its header fields; for
    // SOCKS5 "SOCKS5 host:port" as the client named it (a name: "SOCKS5 name localhost:8000"),
    // with the user name and password it gave as fields "user" and "password".
    std::vector<Handshake> requests() const;
    size_t tunnels() const;  // tunnels opened

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace quarvo_test
