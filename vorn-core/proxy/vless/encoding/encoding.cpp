/*
 * Turns a request header into bytes, reads the response header back and picks the reader and
 * writer that carry the body. The header is built whole in one buffer and sent with one write; the
 * response is read in exact amounts, so the connection stands at the first body byte when the body
 * reader takes over. UDP bodies get a two-byte length before each packet; others pass as a stream
 * or through a Vision writer. VisionCopy runs one direction until an error or the end of stream,
 * moving to a raw copy when the shared traffic state says so.
 */
#include "vorn-core/proxy/vless/encoding/encoding.h"

#include "vorn-core/common/buf/copy.h"
#include "vorn-core/common/buf/readers.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/signal/timer.h"
#include "vorn-core/proxy/direct_copy.h"
#include "vorn-core/proxy/vless/account.h"

namespace vorn::vless::encoding {
namespace {

// The id bytes of the request's user (zero when it has no VLESS account).
std::array<uint8_t, 16> userBytes(const protocol::RequestHeader& request) {
  std::array<uint8_t, 16> out{};
  if (!request.User) return out;
  const auto* a = dynamic_cast<const MemoryAccount*>(request.User->Account.get());
  if (!a) return out;
  const auto b = a->ID.Bytes();
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

boost::asio::awaitable<base::Result<void>> readFull(base::Conn& conn, const base::Context& ctx,
                                                    std::span<uint8_t> dst) {
  auto r = co_await base::ReadFull(ctx, conn, dst);
  co_return r;
}

}  // namespace

const protocol::AddressSerializer& AddrParser() {
  // Built once on first use and never deleted, so it stays valid for code that still runs while
  // static objects are destroyed.
  static const protocol::AddressSerializer* parser = new protocol::AddressSerializer(protocol::NewAddressParser({
      protocol::AddressFamilyByte(0x01, net::AddressFamily::IPv4),
      protocol::AddressFamilyByte(0x02, net::AddressFamily::Domain),
      protocol::AddressFamilyByte(0x03, net::AddressFamily::IPv6),
      protocol::PortThenAddress(),
  }));
  return *parser;
}

base::Result<void> EncodeHeaderAddons(buf::Buffer& b, const Addons& addons) {
  // Only the exact kXRV string sends addons; kXRVUdp443 or another flow falls through to the
  // single zero byte. With nothing but the flow set, the message is one tag byte, one length byte
  // and 16 characters, so the length byte is 18 (0x12).
  if (addons.flow() == kXRV) {
    std::string bytes;
    if (!addons.SerializeToString(&bytes)) {
      return base::Fail(errors::New("failed to marshal addons protobuf value").Base(base::Error::New("serialize")));
    }
    if (auto w = b.WriteByte(static_cast<uint8_t>(bytes.size())); !w) {
      return base::Fail(errors::New("failed to write addons protobuf length").Base(w.error()));
    }
    if (auto w = b.WriteString(bytes); !w.ok()) {
      return base::Fail(errors::New("failed to write addons protobuf value").Base(*w.err));
    }
    return base::Ok();
  }
  if (auto w = b.WriteByte(0); !w)
    return base::Fail(errors::New("failed to write addons protobuf length").Base(w.error()));
  return base::Ok();
}

base::Result<buf::Buffer> BuildRequestHeader(const protocol::RequestHeader& request, const Addons& addons) {
  buf::Buffer b = buf::StackNew();
  if (auto w = b.WriteByte(request.Version); !w) {
    return base::Fail(errors::New("failed to write request version").Base(w.error()));
  }
  const auto id = userBytes(request);
  if (auto w = b.Write(id); !w.ok()) return base::Fail(errors::New("failed to write request user id").Base(*w.err));
  if (auto a = EncodeHeaderAddons(b, addons); !a) {
    return base::Fail(errors::New("failed to encode request header addons").Base(a.error()));
  }
  if (auto w = b.WriteByte(static_cast<uint8_t>(request.Command)); !w) {
    return base::Fail(errors::New("failed to write request command").Base(w.error()));
  }
  // Mux and reverse requests end at the command byte, and their address and port are ignored. A
  // TCP request to an IPv4 address without addons takes 1 + 16 + 1 + 1 + 2 + 1 + 4 = 26 bytes.
  if (request.Command != protocol::RequestCommand::Mux && request.Command != protocol::RequestCommand::Rvs) {
    if (auto w = AddrParser().WriteAddressPort(b, request.Address, request.Port); !w) {
      return base::Fail(errors::New("failed to write request address and port").Base(w.error()));
    }
  }
  return b;
}

boost::asio::awaitable<base::Result<void>> EncodeRequestHeader(buf::BytesWriter& writer,
                                                               const protocol::RequestHeader& request,
                                                               const Addons& addons) {
  auto b = BuildRequestHeader(request, addons);
  if (!b) co_return base::Fail(b.error());
  // A view into `b`, which lives in the coroutine frame until the write has finished.
  const std::span<const uint8_t> bytes = b->Bytes();
  auto w = co_await writer.Write(bytes);
  if (!w) co_return base::Fail(errors::New("failed to write request header").Base(w.error()));
  co_return base::Ok();
}

boost::asio::awaitable<base::Result<Addons>> DecodeHeaderAddons(base::Conn& conn, base::Context ctx) {
  std::array<uint8_t, 1> len{};
  auto r = co_await readFull(conn, ctx, len);
  if (!r) co_return base::Fail(errors::New("failed to read addons protobuf length").Base(r.error()));
  Addons addons;
  // Zero means no addons: an empty message is returned without a second read. Otherwise the single
  // length byte bounds the allocation at 255 bytes.
  if (len[0] == 0) co_return addons;
  std::vector<uint8_t> value(len[0]);
  auto v = co_await readFull(conn, ctx, value);
  if (!v) co_return base::Fail(errors::New("failed to read addons protobuf value").Base(v.error()));
  if (!addons.ParseFromArray(value.data(), static_cast<int>(value.size()))) {
    co_return base::Fail(errors::New("failed to unmarshal addons protobuf value").Base(base::Error::New("parse")));
  }
  co_return addons;
}

boost::asio::awaitable<base::Result<Addons>> DecodeResponseHeader(base::Conn& conn, base::Context ctx,
                                                                  const protocol::RequestHeader& request) {
  std::array<uint8_t, 1> version{};
  auto r = co_await readFull(conn, ctx, version);
  if (!r) co_return base::Fail(errors::New("failed to read response version").Base(r.error()));
  // Checked before the addons are read, so a mismatch leaves the rest of the response unread. The
  // casts to int make the versions print as numbers, not as characters.
  if (version[0] != request.Version) {
    co_return base::Fail(errors::New("unexpected response version. Expecting ", static_cast<int>(request.Version),
                                     " but actually ", static_cast<int>(version[0])));
  }
  auto addons = co_await DecodeHeaderAddons(conn, ctx);
  if (!addons) co_return base::Fail(errors::New("failed to decode response header addons").Base(addons.error()));
  co_return std::move(*addons);
}

boost::asio::awaitable<base::Result<void>> MultiLengthPacketWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  buf::MultiBuffer framed;
  for (buf::Buffer& b : mb) {
    const int32_t len = b.Len();
    // The prefix and the payload must share one buffer of 8192 bytes, so 8190 is the longest
    // payload (prefix 0x1F 0xFE). Other packets are skipped without an error, and if none is left
    // the writer below is not called.
    if (len == 0 || len + 2 > buf::Size) continue;
    buf::Buffer nb = buf::New();
    const uint8_t head[2] = {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    (void)nb.Write(head);
    (void)nb.Write(b.Bytes());
    framed.push_back(std::move(nb));
  }
  buf::ReleaseMulti(mb);
  if (framed.empty()) co_return base::Ok();
  auto w = co_await writer_->WriteMultiBuffer(std::move(framed));
  co_return w;
}

boost::asio::awaitable<buf::ReadResult> LengthPacketReader::ReadMultiBuffer() {
  buf::ReadResult out;
  auto r = co_await readFull(*conn_, ctx_, cache_);
  if (!r) {
    out.err = errors::New("failed to read packet length").Base(r.error());
    co_return out;
  }
  // 0x4E 0x20 gives 78 * 256 + 32 = 20000, which the loop reads as buffers of 8192, 8192 and 3616
  // bytes. A length of 0 skips the loop and returns an empty result without an error.
  int32_t length = static_cast<int32_t>(cache_[0]) << 8 | cache_[1];
  while (length > 0) {
    const int32_t size = std::min(length, buf::Size);
    buf::Buffer b = buf::New();
    auto room = b.Room().first(static_cast<size_t>(size));
    auto p = co_await readFull(*conn_, ctx_, room);
    if (!p) {
      // A packet cut off part way is not handed out: the pieces gathered so far are released and
      // only the error goes back.
      buf::ReleaseMulti(out.mb);
      out.err = errors::New("failed to read packet payload").Base(p.error());
      co_return out;
    }
    b.Commit(size);
    out.mb.push_back(std::move(b));
    length -= size;
  }
  co_return out;
}

std::shared_ptr<buf::Writer> EncodeBodyAddons(std::shared_ptr<buf::Writer> writer,
                                              const protocol::RequestHeader& request, const Addons& addons,
                                              std::shared_ptr<proxy::TrafficState> state, bool isUplink,
                                              base::Context ctx, base::ConnPtr conn,
                                              std::shared_ptr<session::Outbound> ob,
                                              const std::array<uint32_t, 4>& testseed) {
  // Tested before the flow: a UDP request is framed by length even when its addons ask for Vision.
  if (request.Command == protocol::RequestCommand::UDP) {
    return std::make_shared<MultiLengthPacketWriter>(std::move(writer));
  }
  if (addons.flow() == kXRV && state) {
    return std::make_shared<proxy::VisionWriter>(std::move(writer), state, isUplink, std::move(ctx), std::move(conn),
                                                 std::move(ob), state->UserUUID, testseed);
  }
  return writer;
}

std::shared_ptr<buf::Reader> DecodeBodyAddons(base::ConnPtr conn, base::Context ctx,
                                              const protocol::RequestHeader& request) {
  if (request.Command == protocol::RequestCommand::UDP) {
    return std::make_shared<LengthPacketReader>(std::move(conn), std::move(ctx));
  }
  return buf::NewReader(std::move(conn), std::move(ctx));
}

boost::asio::awaitable<base::Result<void>> VisionCopy(buf::Reader& reader, std::shared_ptr<buf::Writer> writer,
                                                      std::shared_ptr<signal::ActivityUpdater> timer,
                                                      base::ConnPtr conn, std::shared_ptr<proxy::TrafficState> state,
                                                      bool isUplink, base::Context ctx) {
  std::optional<base::Error> err;
  for (;;) {
    // Looked up before each read, because the flag can be set while the loop is running. Uplink
    // and downlink have separate flags, so one direction can switch while the other still copies
    // through its reader.
    const bool direct =
        isUplink ? state->Inbound.UplinkReaderDirectCopy.load() : state->Outbound.DownlinkReaderDirectCopy.load();
    if (direct) {
      base::ConnPtr writerConn;
      std::shared_ptr<signal::ActivityUpdater> inboundTimer;
      if (auto in = session::InboundFromContext(ctx); in && in->Conn) {
        writerConn = in->Conn;
        inboundTimer = in->Timer;
      }
      auto r = co_await proxy::CopyRawConnIfExist(ctx, conn, writerConn, writer, timer, inboundTimer);
      if (!r) err = r.error();
      break;
    }
    buf::ReadResult r = co_await reader.ReadMultiBuffer();
    // Data goes out before the error is looked at, since one read can return both; testing the
    // error first would lose the last bytes.
    if (!r.mb.IsEmpty()) {
      if (timer) timer->Update();
      auto w = co_await writer->WriteMultiBuffer(std::move(r.mb));
      if (!w) {
        buf::ReleaseMulti(r.mb);
        err = w.error();
        break;
      }
    }
    buf::ReleaseMulti(r.mb);
    if (r.err) {
      err = r.err;
      break;
    }
  }
  // Cause unwraps the error first, so an end of stream inside other errors still counts as
  // success. This holds for a failed write as well as a failed read.
  if (err && !base::IsEndOfStream(errors::Cause(*err))) co_return base::Fail(*err);
  co_return base::Ok();
}

}  // namespace vorn::vless::encoding
