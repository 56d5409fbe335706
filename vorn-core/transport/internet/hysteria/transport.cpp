/*
 * Turns generic stream settings into a hysteria client and opens one connection on it. Dial checks
 * the TLS and transport settings, fills a ClientSettings with keys, masks and a socket opener, and
 * asks the manager for the client. The context's datagram mark then selects a UDP session or a TCP
 * stream. RegisterAll makes the config creator, the dialer and the listener available under one
 * protocol name.
 */
#include "vorn-core/transport/internet/hysteria/transport.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "vorn-core/common/errors/errors.h"
#include "vorn-core/proxy/hysteria/ctx/ctx.h"
#include "vorn-core/transport/internet/dialer.h"
#include "vorn-core/transport/internet/hysteria/client.h"
#include "vorn-core/transport/internet/hysteria/listen.h"
#include "vorn-core/transport/internet/system_dialer.h"
#include "vorn-core/transport/internet/tls/config.h"
#include "vorn-core/transport/internet/tls/conn.h"

namespace vorn::hysteria {

namespace {

namespace itls = transport::internet::tls;

// Deterministic output writes map fields in a fixed order, so equal settings give equal text
// within this process. The type name keeps two message types with the same bytes apart, and null
// gives an empty key.
std::string Serialized(const google::protobuf::Message* m) {
  if (!m) return "";
  std::string out;
  google::protobuf::io::StringOutputStream os(&out);
  google::protobuf::io::CodedOutputStream cos(&os);
  cos.SetSerializationDeterministic(true);
  (void)m->SerializeToCodedStream(&cos);
  // Gives back the unused part of the stream's buffer; without it, out would still hold surplus
  // bytes when it is read below.
  cos.Trim();
  return std::string(m->GetDescriptor()->full_name()) + ":" + out;
}

boost::asio::awaitable<base::Result<base::ConnPtr>> DialUdp(base::Context ctx, net::Destination dest,
                                                            std::shared_ptr<const internet::SocketConfig> sockopt) {
  auto c = co_await internet::DialSystem(ctx, dest, sockopt);
  co_return c;
}

}  // namespace

boost::asio::awaitable<base::Result<base::ConnPtr>> Dial(base::Context ctx, net::Destination dest,
                                                         internet::MemoryStreamConfigPtr settings) {
  // Missing settings and a security config of another type both end in the same error.
  const auto* sec = settings ? dynamic_cast<const itls::Config*>(settings->SecuritySettings.get()) : nullptr;
  if (!sec) co_return base::Fail(errors::New("tls config is nil"));
  const auto* config = dynamic_cast<const Config*>(settings->ProtocolSettings.get());
  if (!config) co_return base::Fail(errors::New("hysteria: settings are not the transport's Config"));

  ClientSettings s;
  dest.Network = net::Network::UDP;
  s.dest = base::NetAddr{"udp", dest.Address.String(), dest.Port.Value()};
  s.config = *config;
  if (settings->QuicParams) s.quicParams = *settings->QuicParams;
  auto tlsConfig = itls::GetTLSConfig(*sec, {itls::WithDestination(dest)});
  s.tls = itls::EngineConfig(*tlsConfig, itls::PlainHello(*tlsConfig));
  s.tls_key = Serialized(sec);
  s.socket_key = Serialized(settings->SocketSettings.get());
  s.masks = settings->UdpmaskManager;
  auto sockopt = settings->SocketSettings;
  // The opener captures only the socket settings, so it can run again after this call has
  // returned.
  s.dialSocket = [sockopt](base::Context c, base::NetAddr to) {
    net::Destination d = net::DestinationFromAddr(to);
    d.Network = net::Network::UDP;
    return DialUdp(std::move(c), d, sockopt);
  };

  auto cl = Manager().Get(std::move(s));
  if (ctx::RequireDatagram(ctx)) {
    auto u = co_await cl->udp(ctx);
    co_return u;
  }
  auto t = co_await cl->tcp(ctx);
  co_return t;
}

// Stops at the first failure; registrations made before it stay in place.
base::Result<void> RegisterAll() {
  auto c = internet::RegisterProtocolConfigCreator("hysteria", [] { return std::make_unique<Config>(); });
  if (!c) return c;
  auto d = internet::RegisterTransportDialer("hysteria", Dial);
  if (!d) return d;
  return internet::RegisterTransportListener("hysteria", Listen);
}

}  // namespace vorn::hysteria
