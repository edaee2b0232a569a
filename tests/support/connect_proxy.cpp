// The proxy: one coroutine per client reads the request (HTTP's CONNECT, or SOCKS5's greeting,
// credentials and CONNECT), refuses it or opens the tunnel, then relays both ways until either
// side ends.
#include "connect_proxy.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <optional>

#include "ws_server.h"

namespace quarvo_test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// as_tuple hands each operation's error back as the first tuple element instead of throwing, so
// every coroutine below checks the code and simply returns, ending that client's handling quietly.
constexpr auto nothrow_awaitable = asio::as_tuple(asio::use_awaitable);

// Shared by the proxy object and all its coroutines, which run on server.io(); the mutex guards
// requests and tunnels, which the coroutines write and the public accessors read.
struct ConnectProxy::State {
    quarvo_tools::ws::ServerThread server;
    std::optional<tcp::acceptor> acceptor;
    uint16_t port = 0;
    std::string authorization;
    bool socks5 = false;
    std::string user, password, alias;
    mutable std::mutex mutex;
    std::vector<Handshake> requests;
    size_t tunnels = 0;

    // Loops until an accept fails, for example once the acceptor is closed; each client gets its
    // own detached coroutine, so one slow handshake never holds up the next accept.
    asio::awaitable<void> accept() {
        for (;;) {
            auto [ec, socket] = co_await acceptor->async_accept(nothrow_awaitable);
            if (ec) co_return;
            asio::co_spawn(server.io(), serve(std::move(socket)), asio::detached);
        }
    }

    // Copies one direction through a 16 KiB stack buffer, writing exactly the n bytes each read
    // returned; any read error, end of stream included, or write error ends this direction.
    static asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
        char data[16384];
        for (;;) {
            auto [ec, n] = co_await from.async_read_some(asio::buffer(data), nothrow_awaitable);
            if (ec) co_return;
            auto [write_ec, written] =
                co_await asio::async_write(to, asio::buffer(data, n), nothrow_awaitable);
            if (write_ec) co_return;
        }
    }

    void record(Handshake h) {
        std::lock_guard lock(mutex);
        requests.push_back(std::move(h));
    }

    // Connects to host:port and relays both ways; false when it cannot connect.
    asio::awaitable<bool> connect_upstream(tcp::socket& upstream, const std::string& host,
                                           const std::string& port) {
        tcp::resolver resolver(upstream.get_executor());
        // A host equal to alias is sent to loopback, so a test can name a host that does not
        // resolve and still reach its local server.
        const std::string address = host == alias ? std::string("127.0.0.1") : host;
        auto [resolve_ec, endpoints] =
            co_await resolver.async_resolve(address, port, nothrow_awaitable);
        if (resolve_ec) co_return false;
        auto [connect_ec, peer] =
            co_await asio::async_connect(upstream, endpoints, nothrow_awaitable);
        // True only when both resolving and connecting succeed; the relay itself is started
        // separately by relay().
        co_return !connect_ec;
    }

    // tunnels counts tunnels opened so far, not tunnels still open: it is never decremented.
    asio::awaitable<void> relay(tcp::socket& client, tcp::socket& upstream) {
        {
            std::lock_guard lock(mutex);
            ++tunnels;
        }
        // The || operator finishes when either pump returns and cancels the other, so the tunnel
        // closes as soon as either side stops.
        co_await (pump(client, upstream) || pump(upstream, client));
    }

    asio::awaitable<void> serve_socks5(tcp::socket client) {
        // Returns an empty string on any read error, which is why callers test sizes rather than
        // error codes.
        auto read = [&](std::size_t n) -> asio::awaitable<std::string> {
            std::string bytes(n, '\0');
            auto [ec, got] =
                co_await asio::async_read(client, asio::buffer(bytes), nothrow_awaitable);
            co_return ec ? std::string() : bytes;
        };
        auto answer = [&](std::string bytes) {
            return asio::async_write(client, asio::buffer(bytes), nothrow_awaitable);
        };
        Handshake h;
        const std::string greeting = co_await read(2);
        // Greeting is version 5 followed by the count of offered methods, whose bytes are read
        // next.
        if (greeting.size() != 2 || greeting[0] != 5) co_return;
        const std::string methods = co_await read(std::size_t(uint8_t(greeting[1])));
        // Method 0x00 means no authentication and 0x02 username/password; which one is demanded
        // depends only on whether a user was configured.
        const char wanted = user.empty() ? '\x00' : '\x02';
        if (methods.find(wanted) == std::string::npos) {
            record({"SOCKS5 no method", {}});
            // 0xFF tells the client that none of its methods is acceptable.
            co_await answer(std::string("\x05\xff", 2));
            co_return;
        }
        co_await answer(std::string("\x05") + wanted);
        if (wanted == '\x02') {
            // Username/password subnegotiation: a version byte and the username length, the
            // username, then a length byte and the password; status 0x00 accepts and 0x01 refuses.
            const std::string version = co_await read(2);
            if (version.size() != 2) co_return;
            h.headers["user"] = co_await read(std::size_t(uint8_t(version[1])));
            const std::string length = co_await read(1);
            if (length.empty()) co_return;
            h.headers["password"] = co_await read(std::size_t(uint8_t(length[0])));
            const bool ok = h.headers["user"] == user && h.headers["password"] == password;
            const std::string status(ok ? "\x01\x00" : "\x01\x01", 2);
            co_await answer(status);
            if (!ok) {
                h.target = "SOCKS5 refused";
                record(std::move(h));
                co_return;
            }
        }
        // Request head is version, command, reserved, address type; only command 1 (CONNECT) is
        // served, and only address types 1 (IPv4) and 3 (domain name), others being dropped
        // without a reply.
        const std::string head = co_await read(4);
        if (head.size() != 4 || head[1] != 1) co_return;
        std::string host;
        if (head[3] == 1) {
            const std::string a = co_await read(4);
            host =
                asio::ip::address_v4({uint8_t(a[0]), uint8_t(a[1]), uint8_t(a[2]), uint8_t(a[3])})
                    .to_string();
        } else if (head[3] == 3) {
            const std::string length = co_await read(1);
            // The "name " prefix lets recorded targets tell a domain request from an IPv4 one; it
            // is stripped again before connecting.
            host = "name " + co_await read(std::size_t(uint8_t(length[0])));
        } else {
            co_return;
        }
        const std::string p = co_await read(2);
        // Port arrives big-endian: bytes 0x1F 0x90 give 31 << 8 | 144 = 8080.
        const std::string port = std::to_string(uint8_t(p[0]) << 8 | uint8_t(p[1]));
        h.target = "SOCKS5 " + host + ":" + port;
        record(h);
        tcp::socket upstream(client.get_executor());
        // g++ 12 frees a conditional's temporary twice inside co_await: a named one.
        const std::string upstream_host = host.starts_with("name ") ? host.substr(5) : host;
        if (!co_await connect_upstream(upstream, upstream_host, port)) {
            // Reply code 0x05 reports the connection as refused, with an all-zero IPv4 bound
            // address and port.
            co_await answer(std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10));
            co_return;
        }
        // Success reply carries a fixed bound address and port rather than the upstream socket's
        // real local endpoint.
        co_await answer(std::string("\x05\x00\x00\x01\x7f\0\0\x01\x12\x34", 10));
        co_await relay(client, upstream);
    }

    // Every parsed request is recorded before authorization is checked, so refused requests appear
    // in requests() too; header names are lowercased for lookup.
    asio::awaitable<void> serve(tcp::socket client) {
        if (socks5) co_return co_await serve_socks5(std::move(client));
        boost::beast::flat_buffer buffer;
        http::request<http::empty_body> request;
        auto [read_ec, read] =
            co_await http::async_read(client, buffer, request, nothrow_awaitable);
        if (read_ec) co_return;
        const std::string target(request.target());
        {
            Handshake h{std::string(request.method_string()) + " " + target, {}};
            for (const auto& field : request) {
                std::string name(field.name_string());
                for (char& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
                h.headers[name] = std::string(field.value());
            }
            record(std::move(h));
        }
        auto answer = [&](std::string text) {
            return asio::async_write(client, asio::buffer(text), nothrow_awaitable);
        };
        // The Proxy-Authorization header must equal the configured string exactly.
        if (!authorization.empty() && request[http::field::proxy_authorization] != authorization) {
            co_await answer(
                "HTTP/1.1 407 Proxy Authentication Required\r\n"
                "Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n");
            co_return;
        }
        // "host:port" or "[v6]:port".
        const size_t colon = target.rfind(':');
        std::string host = target.substr(0, colon);
        if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
        tcp::socket upstream(client.get_executor());
        if (!co_await connect_upstream(upstream, host, target.substr(colon + 1))) {
            co_await answer("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            co_return;
        }
        // After this reply the same socket carries raw tunnel bytes in both directions.
        co_await answer("HTTP/1.1 200 Connection established\r\n\r\n");
        co_await relay(client, upstream);
    }
};

// Binding to port 0 lets the system choose a free loopback port, read back just below; the accept
// loop is spawned before the server starts so its loop has work from the start.
ConnectProxy::ConnectProxy(Options options) : state_(std::make_shared<State>()) {
    state_->authorization = std::move(options.authorization);
    state_->socks5 = options.socks5;
    state_->user = std::move(options.user);
    state_->password = std::move(options.password);
    state_->alias = std::move(options.alias);
    state_->acceptor.emplace(state_->server.io(),
                             tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    state_->port = state_->acceptor->local_endpoint().port();
    asio::co_spawn(state_->server.io(), state_->accept(), asio::detached);
    state_->server.start();
}

// Stops the server's loop first, then closes the acceptor.
ConnectProxy::~ConnectProxy() {
    state_->server.stop();
    state_->acceptor.reset();
}

uint16_t ConnectProxy::port() const {
    return state_->port;
}

// Returns a copy taken under the lock, so the caller never touches the vector the coroutines
// append to.
std::vector<Handshake> ConnectProxy::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

size_t ConnectProxy::tunnels() const {
    std::lock_guard lock(state_->mutex);
    return state_->tunnels;
}

}  // namespace quarvo_test
