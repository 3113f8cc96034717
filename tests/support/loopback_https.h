// An HTTPS server on 127.0.0.1 for the update-check tests, and the throw-away
// certificate authority that signs its certificate, both made with OpenSSL at
// test time. Nothing listens or connects beyond the loopback address.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace loopback {

// A key and certificate in PEM form.
struct Identity {
    std::string certPem;
    std::string keyPem;
};

// A certificate authority of its own, made anew for each object.
class CertificateAuthority {
  public:
    explicit CertificateAuthority(const std::string& name);
    ~CertificateAuthority();
    CertificateAuthority(const CertificateAuthority&) = delete;
    CertificateAuthority& operator=(const CertificateAuthority&) = delete;

    bool ok() const { return ok_; }
    // The authority's certificate, for a client to trust.
    bool writeCertificate(const std::string& path) const;
    // A server identity for 127.0.0.1 signed by this authority.
    Identity issueForLoopback() const;

  private:
    struct Keys;
    std::unique_ptr<Keys> keys_;
    bool ok_ = false;
};

struct Request {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers; // names in lower case
    std::string body;
    std::string header(const std::string& lowerName) const;
};

struct Reply {
    enum class Mode {
        Whole,   // status, headers and body, then the connection closes
        Stall,   // no answer at all until the client closes its end or the server stops
        Trickle, // a 200 header, then one body byte every few milliseconds until the client goes
    };
    Mode mode = Mode::Whole;
    int status = 200;
    std::string extraHeaders; // whole lines, each ending in "\r\n"
    std::string body;
};

// Serves one connection at a time, in the order they come; each request gets
// the handler's reply and the connection is closed after it.
class HttpsServer {
  public:
    using Handler = std::function<Reply(const Request&)>;
    HttpsServer(const Identity& identity, Handler handler);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    bool started() const { return port_ > 0; }
    std::string baseUrl() const; // "https://127.0.0.1:PORT"
    int connections() const { return connections_.load(); }
    std::vector<Request> requests() const;
    // Waits (scaled) until at least n requests came in.
    bool waitForRequests(size_t n, int timeoutMs) const;
    bool waitForConnections(int n, int timeoutMs) const;

  private:
    void run();
    void serve(int fd);
    bool stopping() const { return stop_.load(); }

    struct Tls;
    std::unique_ptr<Tls> tls_;
    Handler handler_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::thread thread_;
};

} // namespace loopback
