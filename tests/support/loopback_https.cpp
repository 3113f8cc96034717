/*
 * Makes P-256 certificates in memory with OpenSSL and answers HTTPS requests on a loopback port
 * that the kernel picks. An authority signs itself when constructed and then signs server
 * identities, whose PEM text the server loads into its TLS context. One thread accepts a
 * connection, reads a single request until it is whole, records it, asks the handler and sends the
 * reply in the mode the handler chose. Test threads see that work through copies taken under the
 * mutex and through an atomic count. Blocking socket calls are cut into short slices, so that the
 * stop flag is seen soon.
 */
#include "tests/support/loopback_https.h"

#include <arpa/inet.h>
#include <cctype>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "model/steady_clock.h"
#include "platform/fd_wait.h"
#include "tests/support/test_env.h"

namespace loopback {

namespace {

constexpr int kSocketSliceMs = 50;          // blocking calls wake this often to see a stop
// Five seconds for a whole connection: serve() sets one deadline that the handshake, the reading
// and the reply share. It is looked at only when a call times out, so a trickle whose writes go
// through may run longer.
constexpr int64_t kRequestBudgetNs = 5'000'000'000;
constexpr int kTrickleGapMs = 2;
// At one byte every 2 ms, 10 MiB (10,485,760 bytes) would take more than five hours, so a trickled
// body does not complete within a test.
constexpr size_t kTrickleLength = 10 * 1024 * 1024;

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* c) const { X509_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// The context tells OpenSSL which certificates to take key identifiers from, and cert is its own
// issuer when self-signed. X509_add_ext stores a copy, so ext is freed whether or not it was
// added.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    const bool added = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return added;
}

// A certificate for key, named name, signed by issuerKey (issuer null: by itself).
Cert makeCertificate(EVP_PKEY* key, const std::string& name, X509* issuer, EVP_PKEY* issuerKey,
                     const std::vector<std::pair<int, const char*>>& extensions) {
    // Shared by all authorities of the process, so no two certificates get the same serial number,
    // and atomic in case threads issue at once.
    static std::atomic<long> serial{1};
    Cert cert(X509_new());
    if (!cert) return nullptr;
    X509* c = cert.get();
    // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial.fetch_add(1));
    // Valid from an hour ago until a day from now, so a small step of the clock does not make it
    // invalid.
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
    X509_set_pubkey(c, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    // With no issuer the certificate's own subject is copied, so the subject must be filled in
    // before this.
    X509_set_issuer_name(c, X509_get_subject_name(issuer ? issuer : c));
    // The public key must be set by now: the "hash" identifier is a digest of it. One refused
    // extension gives up the whole certificate.
    for (const auto& [nid, value] : extensions)
        if (!addExtension(c, issuer ? issuer : c, nid, value)) return nullptr;
    // Signing comes last because the signature covers every field set above; a change after it
    // would break verification.
    if (X509_sign(c, issuerKey, EVP_sha256()) == 0) return nullptr;
    return cert;
}

// Runs write on a memory buffer and returns the text, or an empty string when write does not
// return 1. The data pointer belongs to the buffer, so the text is copied before the buffer is
// freed.
std::string pemOf(const std::function<int(BIO*)>& write) {
    BIO* bio = BIO_new(BIO_s_mem());
    std::string text;
    if (bio && write(bio) == 1) {
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        text.assign(data, static_cast<size_t>(size));
    }
    BIO_free(bio);
    return text;
}

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

// [SECTION] Certificate authority

struct CertificateAuthority::Keys {
    Pkey key;
    Cert cert;
};

// Self-signed: no issuer is given, and the key signs its own certificate. If either step fails ok_
// stays false, and the other methods then refuse to work.
CertificateAuthority::CertificateAuthority(const std::string& name) : keys_(std::make_unique<Keys>()) {
    keys_->key.reset(EVP_EC_gen("P-256"));
    if (!keys_->key) return;
    keys_->cert = makeCertificate(keys_->key.get(), name, nullptr, keys_->key.get(),
                                  {{NID_basic_constraints, "critical,CA:TRUE"},
                                   {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                   {NID_subject_key_identifier, "hash"}});
    ok_ = keys_->cert != nullptr;
}

CertificateAuthority::~CertificateAuthority() = default;

bool CertificateAuthority::writeCertificate(const std::string& path) const {
    if (!ok_) return false;
    std::ofstream out(path, std::ios::binary);
    out << pemOf([&](BIO* b) { return PEM_write_bio_X509(b, keys_->cert.get()); });
    return static_cast<bool>(out);
}

// An empty Identity means failure; a server given one cannot load it and does not start. The
// address is also a subject alternative name of type IP, since clients match an IP address against
// that and not against the common name.
Identity CertificateAuthority::issueForLoopback() const {
    if (!ok_) return {};
    Pkey key(EVP_EC_gen("P-256"));
    if (!key) return {};
    Cert cert = makeCertificate(key.get(), "127.0.0.1", keys_->cert.get(), keys_->key.get(),
                                {{NID_basic_constraints, "critical,CA:FALSE"},
                                 {NID_key_usage, "critical,digitalSignature"},
                                 {NID_ext_key_usage, "serverAuth"},
                                 {NID_subject_alt_name, "IP:127.0.0.1"},
                                 {NID_authority_key_identifier, "keyid:always"}});
    if (!cert) return {};
    Identity id;
    id.certPem = pemOf([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
    id.keyPem = pemOf([&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return id;
}

// [SECTION] Requests

std::string Request::header(const std::string& lowerName) const {
    // The comparison is exact, so the name asked for must be in lower case. The first of several
    // equal headers wins, and a missing header looks like an empty one.
    for (const auto& [name, value] : headers)
        if (name == lowerName) return value;
    return {};
}

namespace {

// The request in text when it is whole: false while more must be read.
bool parseRequest(const std::string& text, Request& request) {
    // Works on all the text received so far and starts afresh at each call, so a request may
    // arrive cut at any point.
    const size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t lineEnd = text.find("\r\n");
    const std::string first = text.substr(0, lineEnd);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives the method "GET" and the
    // two-character path "/a". With one space or none both searches agree and the path is empty.
    const size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    request = Request{};
    request.method = first.substr(0, sp1);
    request.path = sp1 == sp2 ? std::string() : first.substr(sp1 + 1, sp2 - sp1 - 1);
    // lineEnd stands on the line break before the next header. The last header's own break is
    // where the blank line was found, so the loop ends there, and at once when there are no
    // headers.
    while (lineEnd < end) {
        const size_t next = text.find("\r\n", lineEnd + 2);
        const std::string line = text.substr(lineEnd + 2, next - lineEnd - 2);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            request.headers.emplace_back(lower(line.substr(0, colon)), value);
        }
        lineEnd = next;
    }
    const std::string length = request.header("content-length");
    const size_t want = length.empty() ? 0 : std::stoul(length);
    // The 4 skips the blank line's "\r\n\r\n". Without a Content-Length the body counts as empty
    // and the request is whole here.
    if (text.size() < end + 4 + want) return false;
    request.body = text.substr(end + 4, want);
    return true;
}

const char* reasonOf(int status) {
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    default: return "Status";
    }
}

} // namespace

// [SECTION] Server

struct HttpsServer::Tls {
    SSL_CTX* ctx = nullptr;
    ~Tls() { SSL_CTX_free(ctx); }
};

// Each early return leaves port_ at 0, so started() is false and no thread runs; the destructor
// copes with that state.
HttpsServer::HttpsServer(const Identity& identity, Handler handler)
    : tls_(std::make_unique<Tls>()), handler_(std::move(handler)) {
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    if (!tls_->ctx) return;
    BIO* certBio = BIO_new_mem_buf(identity.certPem.data(), static_cast<int>(identity.certPem.size()));
    BIO* keyBio = BIO_new_mem_buf(identity.keyPem.data(), static_cast<int>(identity.keyPem.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    // The context takes its own references to the certificate and key, so the local ones are freed
    // below on success and failure alike.
    const bool loaded = cert && key && SSL_CTX_use_certificate(tls_->ctx, cert) == 1 &&
                        SSL_CTX_use_PrivateKey(tls_->ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    if (!loaded) return;

    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which asks the kernel for a free one; getsockname then reads back which
    // it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 8) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    // On a listening socket the receive time-out also limits accept, so run() wakes every 50 ms.
    timeval slice{0, kSocketSliceMs * 1000};
    ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    port_ = ntohs(address.sin_port);
    // Started last, because run() uses the socket, the TLS context and the handler at once.
    thread_ = std::thread([this] { run(); });
}

HttpsServer::~HttpsServer() {
    // The order matters: the thread uses the listening socket until it ends, so it is told to stop
    // and joined before the socket is closed. A handler still running is waited for.
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
}

std::string HttpsServer::baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<Request> HttpsServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool HttpsServer::waitForRequests(size_t n, int timeoutMs) const {
    return testenv::waitUntil([&] { return requests().size() >= n; }, timeoutMs, 10);
}

// Connections count from accept, before the handshake: a client that rejects the certificate
// raises this count but leaves no request.
bool HttpsServer::waitForConnections(int n, int timeoutMs) const {
    return testenv::waitUntil([&] { return connections() >= n; }, timeoutMs, 10);
}

void HttpsServer::run() {
    // A client that leaves mid-reply must not end the test process.
    sigset_t pipe;
    // Blocked for this thread alone; a write to a closed connection then fails with an error that
    // ends the reply.
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stopping()) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue; // the receive time-out lets the loop look at stop
        connections_.fetch_add(1);
        // These time-outs make a blocked TLS call come back as "want read" or "want write", which
        // serve() takes as a cue to check the stop flag and try again.
        timeval slice{0, kSocketSliceMs * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
        // serve() frees the TLS object but leaves the descriptor open, so it is closed here.
        serve(fd);
        ::close(fd);
    }
}

void HttpsServer::serve(int fd) {
    SSL* ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, fd);
    const int64_t deadline = steadyNowNs() + kRequestBudgetNs;
    // Each call runs again after a time-out slice, until it is done, fails for
    // good, the request's budget is spent or the server stops.
    const auto retry = [&](const std::function<int()>& call) {
        for (;;) {
            const int rc = call();
            if (rc > 0) return rc;
            // Must directly follow the failed call on this thread, since it also reads OpenSSL's
            // error queue for the thread.
            const int error = SSL_get_error(ssl, rc);
            if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) || stopping() ||
                steadyNowNs() > deadline)
                return -1;
        }
    };
    // done moves only after a successful write, so a retry repeats the same bytes and length, as
    // SSL_write requires.
    const auto sendAll = [&](const std::string& data) {
        for (size_t done = 0; done < data.size();) {
            const int n = retry(
                [&] { return SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done)); });
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    };

    Request request;
    std::string text;
    bool whole = retry([&] { return SSL_accept(ssl); }) > 0;
    // Parsing comes before reading, so nothing more is awaited once the request is whole. A client
    // that leaves early or runs out of budget is neither recorded nor answered.
    while (whole && !parseRequest(text, request)) {
        char buffer[4096];
        const int n = retry([&] { return SSL_read(ssl, buffer, sizeof buffer); });
        if (n <= 0) whole = false;
        else text.append(buffer, static_cast<size_t>(n));
    }
    if (whole) {
        {
            // Recorded before the handler runs, so waitForRequests() may return before the reply
            // is sent. The lock is dropped first, which lets a handler call requests().
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
        }
        const Reply reply = handler_(request);
        switch (reply.mode) {
        case Reply::Mode::Whole:
            // Each extra header ends its own line, so the "\r\n" after them forms the blank line
            // before the body.
            sendAll("HTTP/1.1 " + std::to_string(reply.status) + " " + reasonOf(reply.status) +
                    "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n" +
                    reply.extraHeaders + "\r\n" + reply.body);
            SSL_shutdown(ssl);
            break;
        case Reply::Mode::Stall:
            // Until the client gives up and closes its end, so the next connection is served.
            while (!stopping()) {
                // POLLRDHUP has to be asked for, while hang-up and error are reported regardless.
                // Polling for these alone means that further data from the client does not end the
                // stall.
                pollfd peer{fd, POLLRDHUP, 0};
                if (::poll(&peer, 1, kSocketSliceMs) > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
            }
            break;
        case Reply::Mode::Trickle:
            if (sendAll("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTrickleLength) + "\r\n\r\n"))
                while (!stopping() && sendAll(" "))
                    sleepMs(kTrickleGapMs);
            break;
        }
    }
    SSL_free(ssl);
    // The error queue belongs to the thread, so leftovers from this connection could mislead
    // SSL_get_error on the next.
    ERR_clear_error();
}

} // namespace loopback
