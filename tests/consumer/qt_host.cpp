// A host of a few lines that reaches the Business Layer through a SOCKS5 proxy, given as a
// QNetworkProxy, and verifies it with a QSslConfiguration. Usage: qt_host PORT PROXY_PORT
// CA_FILE; prints the connection's events and exits 0 once it is connected.
#include <QApplication>
#include <QMainWindow>
#include <QNetworkProxy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <cstdlib>
#include <iostream>

#include <quarvo_zovovi/ide/gui/host/host_window.h>
#include <quarvo_zovovi/ide/gui/qt_network.h>
#include <quarvo_zovovi/ide/gui/websocket_client.h>

using namespace quarvo_zovovi::ide::gui;

class Window final : public QMainWindow, public HostWindow {
  public:
    Window() : HostWindow(this) {}
    void connection_changed(const ConnectionEvent& event) override {
        std::cout << to_string(event.state) << " " << event.endpoint << " " << event.error
                  << std::endl;
        if (event.state == ConnectionState::connected) QApplication::exit(0);
    }
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 4) return 2;
    ClientOptions options;
    set_proxy(options, QNetworkProxy(QNetworkProxy::Socks5Proxy, "127.0.0.1",
                                     quint16(std::atoi(argv[2])), "host", "secret"));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(QString::fromLocal8Bit(argv[3])));
    set_ssl_configuration(options, tls);
    Window window;
    WebSocketClient client(window, "localhost", std::atoi(argv[1]), options);
    client.start();
    return app.exec();
}
