// The connection settings in Qt's terms: a QNetworkProxy (HTTP, SOCKS5, the application's),
// the proxy factory asked at every attempt, and a QSslConfiguration's CAs, verify mode and
// client certificate, against the test server behind the test proxy.
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <mutex>

#include <quarvo_zovovi/ide/gui/qt_network.h>
#include "client_fixture.h"
#include "connect_proxy.h"
#include "self_signed.h"

using namespace quarvo_test;

namespace {

// A factory that answers every query with one proxy and records the urls asked for.
class OneProxyFactory final : public QNetworkProxyFactory {
  public:
    explicit OneProxyFactory(QNetworkProxy proxy) : proxy_(std::move(proxy)) {}
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
        std::lock_guard lock(mutex);
        urls.push_back(query.url().toString().toStdString());
        return {QNetworkProxy(QNetworkProxy::FtpCachingProxy, "ftp.invalid", 21), proxy_};
    }
    std::mutex mutex;
    std::vector<std::string> urls;

  private:
    QNetworkProxy proxy_;
};

enum class Via { proxy, application_proxy, factory };

struct QtProxyCase {
    const char* name;
    QNetworkProxy::ProxyType type;
    Via via;
    const char* host_name;  // the server as the client names it
    const char* target;     // what the proxy was asked for, PORT for the server's port
};

// Not local to Qt's proxy factory; the test proxy resolves it to the loopback.
constexpr const char* remote_name = "business-layer.test";

class QtSettings : public ClientTest {
  protected:
    // A wss client of `server` at localhost with `options`.
    void start_with(const ClientOptions& options, const std::string& host_name = "localhost") {
        env_.emplace("QUARVO_SECURED", nullptr);
        client = std::make_unique<WebSocketClient>(host, host_name, server->port(), options,
                                                   ClientTestOptions{test_time_scale});
        client->start();
    }
    // Verification by the test server's own certificate as the CA.
    QSslConfiguration verifying() const {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(
            QSslCertificate::fromData(QByteArray::fromStdString(server->certificate_pem())));
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        return tls;
    }
};

// Catches a Qt proxy type mapped to the wrong tunnel, credentials lost on the way, the
// application's proxy or the factory read once instead of at the attempt (or not for the
// attempt's url), a factory's first usable proxy skipped, and a caching proxy taken.
TEST_F(QtSettings, ProxiesTheQtWay) {
    const QtProxyCase cases[] = {
        {"SOCKS5", QNetworkProxy::Socks5Proxy, Via::proxy, "localhost",
         "SOCKS5 name localhost:PORT"},
        {"HTTP", QNetworkProxy::HttpProxy, Via::proxy, "localhost", "CONNECT localhost:PORT"},
        {"the application's", QNetworkProxy::Socks5Proxy, Via::application_proxy, remote_name,
         "SOCKS5 name business-layer.test:PORT"},
        {"the factory's", QNetworkProxy::Socks5Proxy, Via::factory, remote_name,
         "SOCKS5 name business-layer.test:PORT"},
    };
    for (const QtProxyCase& c : cases) {
        SCOPED_TRACE(c.name);
        client.reset();
        server = std::make_unique<TestServer>(TestServer::Options{.tls = true});
        const bool socks = c.type == QNetworkProxy::Socks5Proxy;
        ConnectProxy proxy({.authorization = socks ? "" : "Basic dXNlcjpzZWNyZXQ=",
                            .socks5 = socks,
                            .user = "user",
                            .password = "secret",
                            .alias = remote_name});
        const QNetworkProxy qt_proxy(c.type, "127.0.0.1", proxy.port(), "user", "secret");
        ClientOptions options;
        // The certificate names localhost: verified only where the client names it so.
        if (std::string(c.host_name) == "localhost") set_ssl_configuration(options, verifying());
        OneProxyFactory* factory = nullptr;
        if (c.via == Via::proxy) {
            ASSERT_TRUE(set_proxy(options, qt_proxy));
        } else if (c.via == Via::application_proxy) {
            ASSERT_TRUE(set_proxy(options, QNetworkProxy(QNetworkProxy::DefaultProxy)));
        } else {
            factory = new OneProxyFactory(qt_proxy);  // owned by Qt once set
            use_proxy_factory(options);
        }
        // Set after the options were made: read at the attempt.
        if (c.via == Via::application_proxy) QNetworkProxy::setApplicationProxy(qt_proxy);
        if (factory) QNetworkProxyFactory::setApplicationProxyFactory(factory);
        start_with(options, c.host_name);
        EXPECT_TRUE(wait_until([&] { return client->is_connected(); })) << logs.dump();
        client->stop();
        const auto requests = proxy.requests();
        ASSERT_EQ(requests.size(), 1u);
        std::string target = c.target;
        target.replace(target.find("PORT"), 4, std::to_string(server->port()));
        EXPECT_EQ(requests[0].target, target);
        if (socks) {
            EXPECT_EQ(requests[0].headers.at("password"), "secret");
        }
        if (factory) {
            std::lock_guard lock(factory->mutex);
            EXPECT_EQ(factory->urls, std::vector<std::string>{"wss://business-layer.test:" +
                                                              std::to_string(server->port()) +
                                                              "/ws/ide/main_ide"});
        }
        // Deletes the factory, as setting the application's proxy does.
        QNetworkProxyFactory::setApplicationProxyFactory(nullptr);
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    }
    // Qt takes no proxy for a local name: neither does the factory's client.
    ConnectProxy unused({.socks5 = true});
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::Socks5Proxy, "127.0.0.1", unused.port()));
    ClientOptions local;
    use_proxy_factory(local);
    start_with(local);
    EXPECT_TRUE(wait_until([&] { return client->is_connected(); })) << logs.dump();
    client->stop();
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    EXPECT_EQ(unused.requests().size(), 0u);

    ClientOptions untouched;
    untouched.proxy_host = "kept";
    EXPECT_FALSE(set_proxy(untouched, QNetworkProxy(QNetworkProxy::HttpCachingProxy, "x", 1)));
    EXPECT_EQ(untouched.proxy_host, "kept");
}

// Catches a QSslConfiguration's CAs not verifying (or verifying with VerifyNone), its local
// certificate and key not shown to a server that requires one, and a wrong CA accepted.
TEST_F(QtSettings, TlsTheQtWay) {
    const auto mine = quarvo_tools::make_self_signed_certificate();
    server = std::make_unique<TestServer>(
        TestServer::Options{.tls = true, .client_ca_pem = mine.certificate});
    const auto with_mine = [&](QSslConfiguration tls) {
        tls.setLocalCertificate(QSslCertificate(QByteArray::fromStdString(mine.certificate)));
        tls.setPrivateKey(QSslKey(QByteArray::fromStdString(mine.private_key), QSsl::Ec));
        return tls;
    };
    QSslConfiguration wrong_ca = verifying();
    wrong_ca.setCaCertificates(QSslCertificate::fromData(
        QByteArray::fromStdString(quarvo_tools::make_self_signed_certificate().certificate)));
    QSslConfiguration unverified = wrong_ca;
    unverified.setPeerVerifyMode(QSslSocket::VerifyNone);
    const struct {
        const char* name;
        QSslConfiguration tls;
        bool connects;
    } rows[] = {
        {"its CA and my certificate", with_mine(verifying()), true},
        {"no certificate of mine", verifying(), false},
        {"a wrong CA", with_mine(wrong_ca), false},
        {"a wrong CA, not verified", with_mine(unverified), true},
    };
    size_t connections = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t errors = logs.count(LogLevel::error, "[WebSocketClient] Connection error: ");
        ClientOptions options;
        set_ssl_configuration(options, row.tls);
        start_with(options);
        if (row.connects)
            EXPECT_TRUE(wait_until([&] { return client->is_connected(); })) << logs.dump();
        else
            EXPECT_TRUE(
                logs.wait_for(LogLevel::error, "[WebSocketClient] Connection error: ", errors + 2));
        client->stop();
        connections += row.connects;
        EXPECT_EQ(server->connections(), connections);
    }
}

}  // namespace
