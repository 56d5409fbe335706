/*
 * Wraps a plain connection in a SecureConn whose reads, writes, deadlines and closes go straight
 * to the inner connection, while the questions about TLS get constant answers. The function handed
 * out builds that wrapper at once: it ignores its context and TLS config, exchanges no bytes and
 * has no failure of its own.
 */
#include "base/http/h2c.h"

namespace base::http {
namespace {

class PriorKnowledgeH2Conn final : public SecureConn {
 public:
  explicit PriorKnowledgeH2Conn(ConnPtr inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<Result<size_t>> Read(const Context& ctx, std::span<uint8_t> buf) override {
    return inner_->Read(ctx, buf);
  }
  boost::asio::awaitable<Result<void>> Write(const Context& ctx, std::span<const uint8_t> data) override {
    return inner_->Write(ctx, data);
  }
  void Close() override { inner_->Close(); }
  Result<void> CloseWrite() override { return inner_->CloseWrite(); }
  NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(std::optional<MonoTime> t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<MonoTime> t) override { inner_->SetWriteDeadline(t); }
  Conn* Inner() override { return inner_.get(); }
  // Nothing is negotiated, so a peer that does not speak HTTP/2 is noticed only once frames are
  // exchanged.
  std::string NegotiatedProtocol() const override { return "h2"; }
  std::string Version() const override { return ""; }
  std::vector<std::vector<uint8_t>> PeerCertificates() const override { return {}; }

 private:
  ConnPtr inner_;
};

boost::asio::awaitable<Result<SecureConnPtr>> HandOverAsH2(Context, ConnPtr inner, TlsClientConfig) {
  co_return SecureConnPtr(std::make_shared<PriorKnowledgeH2Conn>(std::move(inner)));
}

}  // namespace

TlsClientFunc PriorKnowledgeH2() { return HandOverAsH2; }

}  // namespace base::http
