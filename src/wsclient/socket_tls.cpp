// Stream::StartTLS: the TLS client over the stream's socket.
#include "wsclient/internal/socket_tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "wsclient/internal/socket.h"
#include "wsclient/socket_bio.h"

namespace yvo::wsclient::detail {

// The text is copied before the queue is emptied. OpenSSL keeps that queue per thread, and
// SSL_get_error consults it, so a leftover entry could distort the next result. `fallback` serves
// an empty queue as well as a code without a reason string, so it must not be null.
std::string SSLErrorText(const char* fallback) {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  std::string text = reason != nullptr ? reason : fallback;
  ERR_clear_error();
  return text;
}

namespace {

// Trusts `cfg`'s roots or the system's, TLS 1.2 and newer only.
Result<> ConfigureTLS(SSL_CTX* c, const TLSConfig& cfg) {
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  // Writes may stop part way and resume with the rest.
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // A root file replaces the system's store rather than adding to it.
  if (!cfg.RootCAFile.empty()) {
    if (SSL_CTX_load_verify_locations(c, cfg.RootCAFile.c_str(), nullptr) != 1) {
      return Fail("tls: cannot load root certificates from " + cfg.RootCAFile + ": " +
                  SSLErrorText("unreadable"));
    }
  } else if (SSL_CTX_set_default_verify_paths(c) != 1) {
    return Fail("tls: cannot load the system's root certificates: " + SSLErrorText("unreadable"));
  }
  return Ok();
}

// IP literals are checked as addresses and never sent as a server name.
Result<> SetPeerName(SSL* ssl, const std::string& serverName) {
  in6_addr ip6;
  in_addr ip4;
  // A zone is cut off before the test, so "fe80::1%eth0" is checked as "fe80::1". Without a "%",
  // find gives npos and substr keeps the whole name.
  std::string ip = serverName.substr(0, serverName.find('%'));
  if (inet_pton(AF_INET, ip.c_str(), &ip4) == 1 || inet_pton(AF_INET6, ip.c_str(), &ip6) == 1) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip.c_str()) != 1) {
      return Fail("tls: " + SSLErrorText("bad IP address"));
    }
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Two separate settings: the first puts the name in the ClientHello so that the server can
    // pick a certificate, the second makes verification compare that certificate with the name.
    if (SSL_set_tlsext_host_name(ssl, serverName.c_str()) != 1 ||
        SSL_set1_host(ssl, serverName.c_str()) != 1) {
      return Fail("tls: " + SSLErrorText("bad server name"));
    }
  }
  return Ok();
}

// Why SSL_connect failed with SSL_get_error's `e`; `sysErr` is errno right after.
Error HandshakeError(SSL* ssl, int e, int sysErr) {
  // Asked first, because a rejected certificate also surfaces as a general SSL error whose text
  // would hide the real cause.
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return Error(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify));
  }
  if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    return Error("tls: handshake failed: " + (sysErr == 0 ? std::string("EOF") : Errno(sysErr)));
  }
  if (e == SSL_ERROR_ZERO_RETURN) return Error("tls: handshake failed: EOF");
  return Error("tls: handshake failed: " + SSLErrorText("unknown error"));
}

}  // namespace

// Everything is built in a local object that frees itself on an early return. tls_ is set once the
// handshake has succeeded, so a failed attempt leaves it unchanged.
Result<> Stream::StartTLS(const CtxWake& wake, const TLSConfig& cfg, const std::string& serverName) {
  auto tls = std::make_unique<TLS>();
  tls->ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!tls->ctx) return Fail("tls: " + SSLErrorText("cannot make a context"));
  if (auto r = ConfigureTLS(tls->ctx.get(), cfg); !r) return r;

  tls->ssl.reset(SSL_new(tls->ctx.get()));
  BIO* bio = tls->ssl ? NewSocketBio(fd_) : nullptr;
  if (bio == nullptr) return Fail("tls: " + SSLErrorText("cannot make a connection"));
  SSL* ssl = tls->ssl.get();
  // Giving the same BIO for reading and writing hands over one reference, which `ssl` then owns
  // and frees.
  SSL_set_bio(ssl, bio, bio);
  SSL_set_connect_state(ssl);
  if (auto r = SetPeerName(ssl, serverName); !r) return r;
  if (auto r = Handshake(*tls, wake); !r) return r;
  tls_ = std::move(tls);
  return Ok();
}

Result<> Stream::Handshake(const TLS& tls, const CtxWake& wake) {
  SSL* ssl = tls.ssl.get();
  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(ssl);
    if (r == 1) return Ok();
    int e = SSL_get_error(ssl, r);
    // Saved at once, since later calls may overwrite errno before HandshakeError needs it.
    int sysErr = errno;
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return Fail(HandshakeError(ssl, e, sysErr));
    // The deadline is a fixed point in time, so several rounds of waiting do not extend it.
    IoLimit lim{wake.ctx().Deadline(), &wake, "tls handshake"};
    Wake w = WaitFor(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, lim);
    if (w == Wake::kContext) return Fail(Wrap(*wake.ctx().Err(), "tls handshake"));
    if (w == Wake::kTimeout) return Fail(Wrap(ErrDeadlineExceeded, "tls handshake"));
    if (w != Wake::kReady) return Fail(WaitError(w, lim));
  }
}

}  // namespace yvo::wsclient::detail
