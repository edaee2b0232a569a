// The connection settings in Qt's own terms: a QNetworkProxy or the application's proxy
// factory, and a QSslConfiguration, applied to ClientOptions before the client is made.
#pragma once

#include <quarvo_zovovi/ide/gui/export.h>

#include <quarvo_zovovi/ide/gui/core/client_options.h>

class QNetworkProxy;
class QSslConfiguration;

namespace quarvo_zovovi::ide::gui {

/// Connects through `proxy`: an HttpProxy by CONNECT, a Socks5Proxy by SOCKS5 (the server's
/// host name resolved by the proxy), each with its user name and password when it has one;
/// NoProxy directly; DefaultProxy as Qt's own sockets take it, by use_proxy_factory(). False,
/// and `options` unchanged, for a caching proxy, which cannot tunnel.
///
/// ```
/// quarvo_zovovi::ide::gui::set_proxy(options,
///     QNetworkProxy(QNetworkProxy::Socks5Proxy, "proxy.example", 1080, "user", "secret"));
/// ```
QUARVO_IDE_CLIENT_EXPORT bool set_proxy(ClientOptions& options, const QNetworkProxy& proxy);

/// Asks QNetworkProxyFactory::proxyForQuery() for the ws or wss url before every attempt, so
/// the application's proxy or factory, or the desktop's settings after
/// `QNetworkProxyFactory::setUseSystemConfiguration(true)`, are followed as they change. The
/// first HTTP or SOCKS5 proxy of the answer is used; none, or NoProxy first, connects
/// directly (Qt answers NoProxy for localhost and loopback addresses). The query runs on the
/// network thread: a factory of the host's must be thread-safe, as Qt asks of any factory.
QUARVO_IDE_CLIENT_EXPORT void use_proxy_factory(ClientOptions& options);

/// Takes TLS from `configuration`: its CA certificates (the system's among them when the host
/// put them there, as QSslConfiguration::defaultConfiguration() does) verify the server's
/// certificate and host name when its peer verify mode is VerifyPeer or AutoVerifyPeer, and
/// its local certificate chain and private key go to a server that asks for one. VerifyNone
/// and QueryPeer leave verification as the other options have it (off by default).
///
/// ```
/// QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
/// tls.setCaCertificates(QSslCertificate::fromPath("business-layer-ca.pem"));
/// quarvo_zovovi::ide::gui::set_ssl_configuration(options, tls);
/// ```
QUARVO_IDE_CLIENT_EXPORT void set_ssl_configuration(ClientOptions& options,
                                                    const QSslConfiguration& configuration);

}  // namespace quarvo_zovovi::ide::gui
