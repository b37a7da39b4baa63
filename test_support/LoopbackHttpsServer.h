#pragma once

// An HTTPS server on 127.0.0.1 for the tests of the host's HTTPS clients
// (the model downloader, the update checker): a certificate of its own
// (written to a file for the client to trust), one connection at a time,
// each answered from the script: a status, headers, a body, with or without
// a Content-Length, cut by a reset after some bytes, held after some bytes
// until the test releases it, or no answer at all until then.
// Header-only, on standalone Asio and OpenSSL: a test binary that includes
// it links vesk_asio and OpenSSL.

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vesk::testing {

struct ScriptedResponse {
  int status = 200;
  std::string body;
  // Without: the body goes chunked, with no length known in advance.
  bool contentLength = true;
  // The connection is reset after this many body bytes.
  std::optional<std::size_t> resetAfter;
  // The server waits for `release` after this many body bytes.
  std::optional<std::size_t> holdAfter;
  // A body of this many bytes made as it is sent, never held whole.
  std::optional<std::size_t> generatedSize;
  // Header lines added to the answer ("Location: https://...").
  std::vector<std::string> headers;
  // The request is read and nothing is answered until `release`.
  bool silent = false;
};

inline ScriptedResponse reply(int status, std::string body, bool contentLength = true,
                              std::optional<std::size_t> resetAfter = std::nullopt,
                              std::optional<std::size_t> holdAfter = std::nullopt) {
  ScriptedResponse response;
  response.status = status;
  response.body = std::move(body);
  response.contentLength = contentLength;
  response.resetAfter = resetAfter;
  response.holdAfter = holdAfter;
  return response;
}

class LoopbackHttpsServer {
public:
  explicit LoopbackHttpsServer(const std::filesystem::path &folder) : certificateFile_(folder / "server.pem") {
    makeCertificate();
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttpsServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      released_ = true;
    }
    changed_.notify_all();
    // Wakes the blocking accept.
    asio::io_context wake;
    asio::ip::tcp::socket socket(wake);
    asio::error_code ignored;
    socket.connect({asio::ip::make_address("127.0.0.1"), port_}, ignored);
    thread_.join();
    EVP_PKEY_free(key_);
    X509_free(certificate_);
  }

  std::string baseURL() const { return origin() + "/resolve/main/"; }
  // "https://127.0.0.1:" and the port.
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path &certificateFile() const { return certificateFile_; }

  void respond(ScriptedResponse response) {
    std::lock_guard lock(mutex_);
    response_ = std::move(response);
  }
  std::vector<std::string> requestedPaths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  // Until a held response has sent its bytes.
  bool waitUntilHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_; });
  }
  // Lets a held response go on; the next hold is waited for afresh.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
      held_ = false;
    }
    changed_.notify_all();
  }

private:
  void makeCertificate() {
    key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    certificate_ = X509_new();
    X509_set_version(certificate_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate_), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate_), 86400);
    X509_set_pubkey(certificate_, key_);
    X509_NAME *name = X509_get_subject_name(certificate_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("127.0.0.1"), -1,
                               -1, 0);
    X509_set_issuer_name(certificate_, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate_, certificate_, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_subject_key_identifier, "hash"}}) {
      X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
      X509_add_ext(certificate_, extension, -1);
      X509_EXTENSION_free(extension);
    }
    X509_sign(certificate_, key_, EVP_sha256());
    FILE *file = std::fopen(certificateFile_.c_str(), "w");
    PEM_write_X509(file, certificate_);
    std::fclose(file);
    SSL_CTX_use_certificate(tls_.native_handle(), certificate_);
    SSL_CTX_use_PrivateKey(tls_.native_handle(), key_);
  }

  void serve() {
    for (;;) {
      asio::ip::tcp::socket socket(io_);
      asio::error_code error;
      acceptor_.accept(socket, error);
      {
        std::lock_guard lock(mutex_);
        if (stopping_)
          return;
      }
      if (!error)
        answer(std::move(socket));
    }
  }

  void answer(asio::ip::tcp::socket socket) {
    asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), tls_);
    asio::error_code error;
    stream.handshake(asio::ssl::stream_base::server, error);
    if (error)
      return;
    asio::streambuf request;
    asio::read_until(stream, request, "\r\n\r\n", error);
    if (error)
      return;
    std::string head(asio::buffers_begin(request.data()), asio::buffers_end(request.data()));
    ScriptedResponse response;
    {
      std::lock_guard lock(mutex_);
      auto start = head.find(' ') + 1;
      paths_.push_back(head.substr(start, head.find(' ', start) - start));
      response = response_;
      held_ = false;
      released_ = false;
    }
    if (response.silent) {
      std::unique_lock lock(mutex_);
      held_ = true;
      released_ = stopping_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      return;
    }
    std::string extraHeaders;
    for (const std::string &line : response.headers)
      extraHeaders += line + "\r\n";
    if (response.generatedSize) {
      std::string header = "HTTP/1.1 " + std::to_string(response.status) + " Scripted\r\nContent-Length: " +
                           std::to_string(*response.generatedSize) + "\r\n" + extraHeaders +
                           "Connection: close\r\n\r\n";
      asio::write(stream, asio::buffer(header), error);
      const std::string piece(64 * 1024, 'g');
      for (std::size_t sent = 0; !error && sent < *response.generatedSize; sent += piece.size())
        asio::write(stream, asio::buffer(piece.data(), std::min(piece.size(), *response.generatedSize - sent)), error);
      SSL_shutdown(stream.native_handle());
      stream.next_layer().close(error);
      return;
    }
    std::string header = "HTTP/1.1 " + std::to_string(response.status) + " Scripted\r\n";
    header += response.contentLength ? "Content-Length: " + std::to_string(response.body.size()) + "\r\n"
                                     : std::string("Transfer-Encoding: chunked\r\n");
    header += extraHeaders + "Connection: close\r\n\r\n";
    asio::write(stream, asio::buffer(header), error);
    std::size_t sent = 0;
    const std::size_t piece = 16 * 1024;
    while (!error && sent < response.body.size()) {
      std::size_t next = std::min(piece, response.body.size() - sent);
      for (auto limit : {response.resetAfter, response.holdAfter})
        if (limit && sent < *limit)
          next = std::min(next, *limit - sent);
      sendPiece(stream, response, std::string_view(response.body).substr(sent, next), error);
      sent += next;
      if (response.resetAfter && sent == *response.resetAfter) {
        // A reset, not an orderly close.
        stream.next_layer().set_option(asio::socket_base::linger(true, 0), error);
        stream.next_layer().close(error);
        return;
      }
      if (response.holdAfter && sent == *response.holdAfter) {
        std::unique_lock lock(mutex_);
        held_ = true;
        released_ = stopping_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
      }
    }
    if (!response.contentLength && !error)
      asio::write(stream, asio::buffer(std::string("0\r\n\r\n")), error);
    SSL_shutdown(stream.native_handle());
    stream.next_layer().close(error);
  }

  static void sendPiece(asio::ssl::stream<asio::ip::tcp::socket> &stream, const ScriptedResponse &response,
                        std::string_view bytes, asio::error_code &error) {
    if (bytes.empty())
      return;
    if (response.contentLength) {
      asio::write(stream, asio::buffer(bytes.data(), bytes.size()), error);
      return;
    }
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    std::string chunk = size;
    chunk.append(bytes);
    chunk += "\r\n";
    asio::write(stream, asio::buffer(chunk), error);
  }

  std::filesystem::path certificateFile_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  std::uint16_t port_ = 0;
  EVP_PKEY *key_ = nullptr;
  X509 *certificate_ = nullptr;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable changed_;
  ScriptedResponse response_;
  std::vector<std::string> paths_;
  bool held_ = false;
  bool released_ = false;
  bool stopping_ = false;
};

} // namespace vesk::testing
