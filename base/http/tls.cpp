/*
 * Runs TLS on top of a byte connection by keeping OpenSSL on two memory buffers and moving the
 * bytes with coroutines. TlsClient and TlsServer create a session from a shared context, hand it
 * to a TlsConnImpl and drive its handshake before giving the connection out. Incoming bytes go
 * from the wrapped connection through Fill into the read buffer. Outgoing records collect in the
 * write buffer until Write or FlushOutput sends them through SendLocked. The engine is touched
 * only under mu_, while write_mu_ is held from taking records until they are sent, so it is
 * acquired first and mu_ inside it.
 */
#include "base/http/tls.h"
#include "base/http/tls_server.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "base/async_mutex.h"

namespace base::http {

// Owns one SSL_CTX and frees it. Copying is deleted because two owners would free it twice.
class TlsContext {
 public:
  explicit TlsContext(SSL_CTX* c) : ctx(c) {}
  ~TlsContext() { SSL_CTX_free(ctx); }
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* ctx;
  bool server = false;
  std::vector<uint8_t> alpn_wire;    // the server's accepted protocols, in wire form
  std::shared_ptr<const void> keep;  // what the server's own callbacks use
};

namespace {

// Pops the calling thread's OpenSSL error queue, oldest first, and joins the texts with "; ". The
// queue is empty afterwards, so a second call returns an empty string.
std::string OpenSslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// Encodes each name behind a one-byte length: {"h2", "http/1.1"} becomes 2 'h' '2' 8 'h'..., 3 + 9
// = 12 bytes. The length byte is why a name over 255 bytes is refused, and an empty name is
// refused too.
Result<std::vector<uint8_t>> AlpnWire(const std::vector<std::string>& protos) {
  std::vector<uint8_t> wire;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) return Fail("tls: bad ALPN protocol name");
    wire.push_back(static_cast<uint8_t>(p.size()));
    wire.insert(wire.end(), p.begin(), p.end());
  }
  return wire;
}

bool IsIp(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Walks the server's list first, so its order decides: server {"h2", "http/1.1"} against a client
// offering only "http/1.1" gives "http/1.1". Without a match the handshake goes on with no
// protocol agreed.
int AlpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  auto* self = static_cast<const TlsContext*>(arg);
  if (self->alpn_wire.empty()) return SSL_TLSEXT_ERR_NOACK;
  unsigned char* sel = nullptr;
  unsigned char sel_len = 0;
  int r = SSL_select_next_proto(&sel, &sel_len, self->alpn_wire.data(), static_cast<unsigned>(self->alpn_wire.size()),
                                in, inlen);
  // The call sets `sel` even when nothing matched, so the return code has to be checked before the
  // output is used.
  if (r != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_NOACK;
  *out = sel;
  *outlen = sel_len;
  return SSL_TLSEXT_ERR_OK;
}

// Encodes in two passes, first for the length and then into the buffer. An encoding failure gives
// an empty vector.
std::vector<uint8_t> Der(X509* cert) {
  std::vector<uint8_t> out;
  const int len = i2d_X509(cert, nullptr);
  if (len <= 0) return out;
  out.resize(static_cast<size_t>(len));
  // i2d_X509 advances the pointer it is given, so it gets a copy rather than the vector's own.
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

// One TLS session over a wrapped connection. One reader and one writer can be active together:
// each has its own async mutex, and they meet only in the short sections under mu_.
class TlsConnImpl final : public TlsConn {
 public:
  TlsConnImpl(ConnPtr inner, TlsContextPtr ctx, SSL* ssl) : inner_(std::move(inner)), ctx_(std::move(ctx)), ssl_(ssl) {
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    // An empty read buffer must mean "nothing yet" and not end of stream; this is what makes the
    // engine answer SSL_ERROR_WANT_READ, on which the loops below call Fill.
    BIO_set_mem_eof_return(rbio_, -1);
    // The session takes ownership of both buffers here, so the destructor frees only ssl_.
    SSL_set_bio(ssl_, rbio_, wbio_);
    scratch_.resize(16 * 1024);
  }
  ~TlsConnImpl() override {
    inner_->Close();
    SSL_free(ssl_);
  }

  // Drives the handshake to its end.
  boost::asio::awaitable<Result<void>> Handshake(const Context& ctx) {
    for (;;) {
      int rc, err;
      {
        std::lock_guard lk(mu_);
        // SSL_get_error also looks at the thread's error queue, so a leftover from an earlier call
        // would distort the result. Clearing, calling and classifying happen together with no
        // suspension between them.
        ERR_clear_error();
        rc = SSL_do_handshake(ssl_);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      }
      // Flushed before the result is looked at: a finished handshake may still have its last
      // message in the buffer, and a failed one may have an alert for the peer.
      auto fl = co_await FlushOutput(ctx);
      if (!fl) co_return Fail(fl.error());
      if (rc == 1) co_return Ok();
      if (err == SSL_ERROR_WANT_READ) {
        auto more = co_await Fill(ctx);
        if (!more) {
          if (IsEof(more.error()))
            co_return Fail(Error::OfKind(ErrorKind::kUnexpectedEof, "tls: handshake: unexpected EOF"));
          co_return Fail(more.error().Wrap("tls: handshake"));
        }
        continue;
      }
      co_return Fail(HandshakeError(err));
    }
  }

  boost::asio::awaitable<Result<size_t>> Read(const Context& ctx, std::span<uint8_t> buf) override {
    // An empty buffer returns at once, without waiting for another reader or touching the engine.
    if (buf.empty()) co_return size_t{0};
    // Held for the whole loop, across waits, so that two readers never share scratch_ or feed
    // records in the wrong order.
    auto guard = co_await read_mu_.Lock(ctx);
    if (!guard) co_return Fail(guard.error());
    for (;;) {
      int rc, err;
      size_t n = 0;
      bool pending_out;
      {
        std::lock_guard lk(mu_);
        ERR_clear_error();
        rc = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
        pending_out = BIO_ctrl_pending(wbio_) > 0;
      }
      if (pending_out) {
        // Post-handshake messages (session tickets, key updates) may need an answer.
        auto fl = co_await FlushOutput(ctx);
        // When plaintext was already decrypted, a failed flush must not lose it, so the data is
        // returned. A failed send stays in write_failed_ and later writes report it.
        if (!fl && rc != 1) co_return Fail(fl.error());
      }
      if (rc == 1) co_return n;
      // The peer ended its side with a TLS close message, which callers see as an ordinary end of
      // stream.
      if (err == SSL_ERROR_ZERO_RETURN) co_return Fail(Eof());
      if (err == SSL_ERROR_WANT_READ) {
        auto more = co_await Fill(ctx);
        if (!more) co_return Fail(more.error());
        continue;
      }
      std::string detail = OpenSslErrors();
      co_return Fail("tls: read: " + (detail.empty() ? std::string("error ") + std::to_string(err) : detail));
    }
  }

  // Encrypts all of `data` into memory first and then sends the records in one write. The write
  // buffer grows as needed, so the engine does not have to wait for the network while mu_ is held.
  boost::asio::awaitable<Result<void>> Write(const Context& ctx, std::span<const uint8_t> data) override {
    auto guard = co_await write_mu_.Lock(ctx);
    if (!guard) co_return Fail(guard.error());
    if (write_failed_) co_return Fail(*write_failed_);
    std::vector<uint8_t> out;
    {
      std::lock_guard lk(mu_);
      size_t off = 0;
      while (off < data.size()) {
        size_t n = 0;
        ERR_clear_error();
        if (SSL_write_ex(ssl_, data.data() + off, data.size() - off, &n) != 1) {
          std::string detail = OpenSslErrors();
          co_return Fail("tls: write: " + (detail.empty() ? std::string("engine refused data") : detail));
        }
        off += n;
      }
      // Also picks up records that a concurrent Read left in the buffer; they leave ahead of or
      // among this call's records, in the engine's order.
      TakeOutputLocked(out);
    }
    auto w = co_await SendLocked(ctx, out);
    co_return w;
  }

  void Close() override { inner_->Close(); }
  Result<void> CloseWrite() override { return inner_->CloseWrite(); }
  NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(std::optional<MonoTime> t) override { inner_->SetReadDeadline(t); }
  // Deadlines act on the wrapped connection. One that expires during a send makes the write side
  // fail for good, through SendLocked.
  void SetWriteDeadline(std::optional<MonoTime> t) override { inner_->SetWriteDeadline(t); }
  Conn* Inner() override { return inner_.get(); }
  int NativeHandle() override { return inner_->NativeHandle(); }

  std::string NegotiatedProtocol() const override {
    std::lock_guard lk(mu_);
    const unsigned char* p = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    // The protocol name is not null-terminated, so the length is needed. No agreed protocol gives
    // an empty string.
    return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
  }
  std::string Version() const override {
    std::lock_guard lk(mu_);
    return SSL_get_version(ssl_);
  }
  std::vector<std::vector<uint8_t>> PeerCertificates() const override {
    std::lock_guard lk(mu_);
    std::vector<std::vector<uint8_t>> out;
    X509* leaf = SSL_get0_peer_certificate(ssl_);
    if (!leaf) return out;
    out.push_back(Der(leaf));
    // A client's chain starts with the leaf; a server's holds only the rest.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
    // Two chain layouts give the same result: a leaf L with {L, I} or with {I} both yield L, I. A
    // null chain ends the loop at once.
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
      X509* c = sk_X509_value(chain, i);
      if (X509_cmp(c, leaf) == 0) continue;
      out.push_back(Der(c));
    }
    return out;
  }
  std::string ServerName() const override {
    std::lock_guard lk(mu_);
    const char* n = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    return n ? n : "";
  }

 private:
  // Appends the pending records to `out` and trims it to what was really read. The caller holds
  // write_mu_ as well as mu_: once taken, these bytes exist only in `out` and must leave before
  // any later ones.
  void TakeOutputLocked(std::vector<uint8_t>& out) {
    size_t pending = BIO_ctrl_pending(wbio_);
    if (pending == 0) return;
    size_t old = out.size();
    out.resize(old + pending);
    int got = BIO_read(wbio_, out.data() + old, static_cast<int>(pending));
    out.resize(old + (got > 0 ? static_cast<size_t>(got) : 0));
  }

  // Sends whatever the engine has produced, in order with every other writer.
  boost::asio::awaitable<Result<void>> FlushOutput(const Context& ctx) {
    // Taken before the records are, since two tasks that each took a part could otherwise send
    // them in swapped order. A Read that has output to flush may therefore wait for a running
    // Write.
    auto guard = co_await write_mu_.Lock(ctx);
    if (!guard) co_return Fail(guard.error());
    if (write_failed_) co_return Fail(*write_failed_);
    std::vector<uint8_t> out;
    {
      std::lock_guard lk(mu_);
      TakeOutputLocked(out);
    }
    auto w = co_await SendLocked(ctx, out);
    co_return w;
  }

  // Sends records under write_mu_. The engine has counted them as sent: when they do not
  // all leave, the peer could not read what followed, so the write side stays failed.
  boost::asio::awaitable<Result<void>> SendLocked(const Context& ctx, const std::vector<uint8_t>& out) {
    if (out.empty()) co_return Ok();
    std::span<const uint8_t> bytes(out.data(), out.size());
    auto w = co_await inner_->Write(ctx, bytes);
    if (!w) write_failed_ = w.error();
    co_return w;
  }

  // Reads one chunk of records from the wrapped connection into the engine.
  boost::asio::awaitable<Result<void>> Fill(const Context& ctx) {
    std::span<uint8_t> into(scratch_.data(), scratch_.size());
    // The wait happens without mu_, so a writer can go on encrypting meanwhile. scratch_ needs no
    // lock of its own because Read holds read_mu_, and the handshake runs before the connection is
    // handed out.
    auto r = co_await inner_->Read(ctx, into);
    if (!r) co_return Fail(r.error());
    std::lock_guard lk(mu_);
    BIO_write(rbio_, scratch_.data(), static_cast<int>(*r));
    co_return Ok();
  }

  Error HandshakeError(int err) {
    std::lock_guard lk(mu_);
    long vr = SSL_get_verify_result(ssl_);
    std::string detail = OpenSslErrors();
    // The verification result is checked first, so a certificate problem is reported with its own
    // reason and payload instead of the engine's general handshake text.
    if (vr != X509_V_OK) {
      std::string reason = X509_verify_cert_error_string(vr);
      return Error::New("tls: failed to verify certificate: x509: " + reason).WithPayload(CertificateError{reason});
    }
    if (detail.empty()) detail = "error " + std::to_string(err);
    return Error::New("tls: handshake failed: " + detail);
  }

  ConnPtr inner_;
  // Keeps the TlsContext alive as long as the session. The session's SSL_CTX holds a raw pointer
  // to it for AlpnSelect and may use what `keep` holds.
  TlsContextPtr ctx_;
  SSL* ssl_;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  mutable std::mutex mu_;  // guards every call into the engine; never held across a wait
  AsyncMutex write_mu_;    // keeps the engine's output in order on the wrapped connection
  AsyncMutex read_mu_;
  std::optional<Error> write_failed_;  // under write_mu_
  std::vector<uint8_t> scratch_;
};

// Settings shared by clients and servers. The caller owns the result and wraps it in a TlsContext
// right away, so that later error returns free it.
Result<SSL_CTX*> NewCtx(const SSL_METHOD* method) {
  SSL_CTX* c = SSL_CTX_new(method);
  if (!c) return Fail("tls: cannot create context: " + OpenSslErrors());
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(c, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return c;
}

std::mutex g_system_mu;
// Weak, so the system trust store is shared while some connection or transport uses it and loaded
// again after the last user is gone.
std::weak_ptr<const TlsContext> g_system_ctx;

}  // namespace

Result<TlsContextPtr> NewClientContext(const TlsRoots& roots) {
  if (roots.pem.empty()) {
    // The lock is not held while loading, so two callers may both miss and both build a context.
    // Each result works; the one stored last is shared from then on.
    std::lock_guard lk(g_system_mu);
    if (auto c = g_system_ctx.lock()) return c;
  }
  auto c = NewCtx(TLS_client_method());
  if (!c) return Fail(c.error());
  auto tc = std::make_shared<TlsContext>(*c);
  SSL_CTX_set_verify(*c, SSL_VERIFY_PEER, nullptr);
  if (roots.pem.empty()) {
    if (SSL_CTX_set_default_verify_paths(*c) != 1)
      return Fail("tls: cannot load the system trust store: " + OpenSslErrors());
    std::lock_guard lk(g_system_mu);
    g_system_ctx = tc;
    return TlsContextPtr(tc);
  }
  X509_STORE* store = SSL_CTX_get_cert_store(*c);
  BIO* bio = BIO_new_mem_buf(roots.pem.data(), static_cast<int>(roots.pem.size()));
  int added = 0;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, x) == 1) ++added;
    // The store keeps its own reference, so this one is released whether or not the certificate
    // was added.
    X509_free(x);
  }
  BIO_free(bio);
  // Reading past the last certificate ends the loop with an error in the queue; left there, it
  // would show up in a later, unrelated message.
  ERR_clear_error();
  if (added == 0) return Fail("tls: no certificate in the given roots");
  return TlsContextPtr(tc);
}

namespace {

// Turns the TlsConnPtr result into the SecureConnPtr that TlsClientFunc promises. All arguments
// are taken by value, so they live in the coroutine's frame.
boost::asio::awaitable<Result<SecureConnPtr>> OpenSslClient(Context ctx, ConnPtr inner, TlsClientConfig cfg,
                                                            TlsContextPtr tls_ctx) {
  auto t = co_await TlsClient(ctx, inner, cfg, tls_ctx);
  if (!t) co_return Fail(t.error());
  co_return SecureConnPtr(*t);
}

}  // namespace

TlsClientFunc OpenSslClientFunc(TlsContextPtr tls_ctx) {
  // A plain lambda and not a coroutine: tls_ctx is copied into OpenSslClient's frame, so the
  // operation stays valid even if the function object is destroyed while it runs.
  return [tls_ctx](Context ctx, ConnPtr inner, TlsClientConfig cfg) {
    return OpenSslClient(std::move(ctx), std::move(inner), std::move(cfg), tls_ctx);
  };
}

Result<TlsContextPtr> NewServerContext(const TlsServerConfig& cfg) {
  return NewServerContextWith(cfg, nullptr, nullptr);
}

Result<TlsContextPtr> NewServerContextWith(const TlsServerConfig& cfg,
                                           std::function<Result<void>(ssl_ctx_st*)> configure,
                                           std::shared_ptr<const void> keep) {
  auto c = NewCtx(TLS_server_method());
  if (!c) return Fail(c.error());
  auto tc = std::make_shared<TlsContext>(*c);
  tc->server = true;
  auto wire = AlpnWire(cfg.alpn);
  if (!wire) return Fail(wire.error());
  tc->alpn_wire = *wire;
  tc->keep = std::move(keep);
  // With callbacks and no certificate text, the PEM loading below is skipped and the callbacks
  // supply the certificate.
  if (configure && cfg.cert_pem.empty()) {
    auto r = configure(*c);
    if (!r) return Fail(r.error());
    // The context is passed as a raw pointer; a shared one would make it own itself and never be
    // freed.
    SSL_CTX_set_alpn_select_cb(*c, AlpnSelect, tc.get());
    return TlsContextPtr(tc);
  }
  BIO* bio = BIO_new_mem_buf(cfg.cert_pem.data(), static_cast<int>(cfg.cert_pem.size()));
  X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  if (!leaf || SSL_CTX_use_certificate(*c, leaf) != 1) {
    if (leaf) X509_free(leaf);
    BIO_free(bio);
    return Fail("tls: bad server certificate: " + OpenSslErrors());
  }
  // The SSL_CTX took its own reference to the leaf. The certificates in the loop below differ: the
  // SSL_CTX takes those over, so they are not freed here.
  X509_free(leaf);
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    SSL_CTX_add_extra_chain_cert(*c, x);  // takes ownership
  }
  BIO_free(bio);
  ERR_clear_error();
  bio = BIO_new_mem_buf(cfg.key_pem.data(), static_cast<int>(cfg.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key || SSL_CTX_use_PrivateKey(*c, key) != 1) {
    if (key) EVP_PKEY_free(key);
    return Fail("tls: bad server key: " + OpenSslErrors());
  }
  EVP_PKEY_free(key);
  if (SSL_CTX_check_private_key(*c) != 1) return Fail("tls: key does not match certificate");
  if (configure) {
    auto r = configure(*c);
    if (!r) return Fail(r.error());
  }
  // Set after `configure` has run, so AlpnSelect replaces any ALPN callback installed there.
  SSL_CTX_set_alpn_select_cb(*c, AlpnSelect, tc.get());
  return TlsContextPtr(tc);
}

boost::asio::awaitable<Result<TlsConnPtr>> TlsClient(Context ctx, ConnPtr inner, TlsClientConfig cfg,
                                                     TlsContextPtr tls_ctx) {
  if (!tls_ctx) {
    auto c = NewClientContext(cfg.roots);
    if (!c) {
      inner->Close();
      co_return Fail(c.error());
    }
    tls_ctx = *c;
  }
  SSL* ssl = SSL_new(tls_ctx->ctx);
  if (!ssl) {
    inner->Close();
    co_return Fail("tls: cannot create session: " + OpenSslErrors());
  }
  SSL_set_connect_state(ssl);
  bool ip = IsIp(cfg.server_name);
  // SNI carries DNS names only, so an IP literal is not sent; it is still checked against the
  // certificate below.
  if (!cfg.server_name.empty() && !ip) SSL_set_tlsext_host_name(ssl, cfg.server_name.c_str());
  if (cfg.insecure_skip_verify) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  } else {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, cfg.server_name.c_str());
    } else if (!cfg.server_name.empty()) {
      SSL_set1_host(ssl, cfg.server_name.c_str());
    }
  }
  if (!cfg.alpn.empty()) {
    auto wire = AlpnWire(cfg.alpn);
    if (!wire) {
      // Until TlsConnImpl takes the session over, each error path has to free it by hand.
      SSL_free(ssl);
      inner->Close();
      co_return Fail(wire.error());
    }
    SSL_set_alpn_protos(ssl, wire->data(), static_cast<unsigned>(wire->size()));
  }
  auto conn = std::make_shared<TlsConnImpl>(inner, tls_ctx, ssl);
  auto hs = co_await conn->Handshake(ctx);
  if (!hs) {
    inner->Close();
    // When the caller's context has ended, its error is reported rather than the I/O error it
    // caused, so a cancellation can be recognised.
    if (auto e = ctx.Err()) co_return Fail(e->Wrap("tls: handshake"));
    co_return Fail(hs.error());
  }
  co_return TlsConnPtr(conn);
}

// The server side of TlsClient. tls_ctx must not be null here, as no default context is built.
// `inner` is closed on failure.
boost::asio::awaitable<Result<TlsConnPtr>> TlsServer(Context ctx, ConnPtr inner, TlsContextPtr tls_ctx) {
  SSL* ssl = SSL_new(tls_ctx->ctx);
  if (!ssl) {
    inner->Close();
    co_return Fail("tls: cannot create session: " + OpenSslErrors());
  }
  SSL_set_accept_state(ssl);
  auto conn = std::make_shared<TlsConnImpl>(inner, tls_ctx, ssl);
  auto hs = co_await conn->Handshake(ctx);
  if (!hs) {
    inner->Close();
    co_return Fail(hs.error());
  }
  co_return TlsConnPtr(conn);
}

}  // namespace base::http
