// QNetworkProxy and QSslConfiguration to the core's proxy settings and PEM text.
#include <quarvo_zovovi/ide/gui/qt_network.h>

#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QUrl>

namespace quarvo_zovovi::ide::gui {

namespace {

std::string text(const QString& s) {
    return s.toStdString();
}

// The core's form of a proxy that can tunnel; nothing for one that cannot.
std::optional<ProxySettings> tunnel_of(const QNetworkProxy& proxy) {
    // HTTP and SOCKS5 keep their host, port, user and password. NoProxy gives default settings,
    // meaning a direct connection. Every other type, DefaultProxy and caching ones included, gives
    // nothing.
    switch (proxy.type()) {
        case QNetworkProxy::HttpProxy:
        case QNetworkProxy::Socks5Proxy:
            return ProxySettings{
                proxy.type() == QNetworkProxy::Socks5Proxy ? ProxyType::socks5 : ProxyType::http,
                text(proxy.hostName()), int(proxy.port()), text(proxy.user()),
                text(proxy.password())};
        // A value rather than nullopt, so the caller can tell "direct" apart from "cannot tunnel".
        case QNetworkProxy::NoProxy:
            return ProxySettings{};
        default:
            return std::nullopt;
    }
}

// The first proxy of the list that can tunnel, or none.
ProxySettings first_tunnel(const QList<QNetworkProxy>& proxies) {
    // Proxies that cannot tunnel are skipped, and a NoProxy stops the search. [HttpCachingProxy,
    // Socks5 a:1080] gives SOCKS5 a:1080; an empty list gives direct.
    for (const QNetworkProxy& proxy : proxies)
        if (auto settings = tunnel_of(proxy)) return *settings;
    return {};
}

}  // namespace

bool set_proxy(ClientOptions& options, const QNetworkProxy& proxy) {
    // Checked before tunnel_of, which would reject DefaultProxy as one it cannot tunnel.
    if (proxy.type() == QNetworkProxy::DefaultProxy) {
        // As Qt's sockets take it: the application's proxy or factory, asked for the url.
        use_proxy_factory(options);
        return true;
    }
    const std::optional<ProxySettings> settings = tunnel_of(proxy);
    // Every write comes after this check, so a rejected proxy leaves options as they were.
    if (!settings) return false;
    // Drops a factory set earlier by use_proxy_factory, so the fixed settings below are the ones
    // that remain.
    options.proxy_for_url = nullptr;
    options.proxy_type = settings->type;
    options.proxy_host = settings->host;
    options.proxy_port = settings->port;
    options.proxy_username = settings->username;
    options.proxy_password = settings->password;
    return true;
}

void use_proxy_factory(ClientOptions& options) {
    // Captures nothing and asks Qt's static factory anew for each url it is given.
    options.proxy_for_url = [](const std::string& url) {
        return first_tunnel(QNetworkProxyFactory::proxyForQuery(
            QNetworkProxyQuery(QUrl(QString::fromStdString(url)))));
    };
}

void set_ssl_configuration(ClientOptions& options, const QSslConfiguration& configuration) {
    const auto mode = configuration.peerVerifyMode();
    // Other verify modes leave tls_ca_pem untouched. Here it is replaced, even by empty text when
    // the configuration has no CA certificates.
    if (mode == QSslSocket::VerifyPeer || mode == QSslSocket::AutoVerifyPeer) {
        QByteArray pem;
        for (const QSslCertificate& ca : configuration.caCertificates()) pem += ca.toPem();
        options.tls_ca_pem = pem.toStdString();
    }
    QByteArray chain;
    for (const QSslCertificate& c : configuration.localCertificateChain()) chain += c.toPem();
    // Without a chain, the single local certificate stands in.
    if (chain.isEmpty() && !configuration.localCertificate().isNull())
        chain = configuration.localCertificate().toPem();
    // A certificate without a private key, or a key without one, sets neither field.
    if (!chain.isEmpty() && !configuration.privateKey().isNull()) {
        options.tls_certificate_pem = chain.toStdString();
        options.tls_private_key_pem = configuration.privateKey().toPem().toStdString();
    }
}

}  // namespace quarvo_zovovi::ide::gui
