/*
 * Encodes and decodes mux frames, each a two-byte length, a metadata block and, when OptionData is
 * set, a two-byte size with its payload. On the way out, Writer cuts buffers into chunks and puts
 * FrameMetadata::WriteTo's output in front of each; the first frame opens the session as New,
 * later ones are Keep, and Close sends End. On the way in, Unmarshal must consume the metadata
 * before a packet or stream reader takes the payload from the same BufferedReader. All integers
 * here are big-endian.
 */
#include "vorn-core/common/mux/frame.h"

#include <string>

#include "vorn-core/common/crypto/chunk.h"
#include "vorn-core/common/errors/errors.h"

namespace vorn::mux {
namespace {

using net::AddressFamily;
using net::Network;

// High byte first: 0x012C goes out as 0x01, 0x2C.
void PutU16(buf::Buffer& b, uint16_t v) {
  auto s = b.Extend(2);
  s[0] = static_cast<uint8_t>(v >> 8);
  s[1] = static_cast<uint8_t>(v);
}

// Inverse of PutU16; the span must hold at least two bytes.
uint16_t GetU16(std::span<const uint8_t> s) { return static_cast<uint16_t>((s[0] << 8) | s[1]); }

// The network byte of a destination, 0 for a network with none.
uint8_t NetworkByte(Network n) {
  switch (n) {
    case Network::TCP:
      return static_cast<uint8_t>(TargetNetwork::TCP);
    case Network::UDP:
      return static_cast<uint8_t>(TargetNetwork::UDP);
    default:
      return 0;
  }
}

base::Result<void> PutAddress(buf::Buffer& b, const net::Destination& d) {
  return AddrParser().WriteAddressPort(b, d.Address, d.Port);
}

// Reads a network byte and an address field; `prefix` starts every message.
base::Result<net::Destination> ReadNetworkAddress(buf::Buffer& b, const char* prefix) {
  auto nb = b.ReadByte();
  if (!nb) return std::unexpected(nb.error());
  auto ap = AddrParser().ReadAddressPort(nullptr, b);
  if (!ap)
    return std::unexpected(
        errors::New(std::string(prefix) + "failed to parse address and port").Base(ap.error()).ToBase());
  net::Destination d{ap->address, ap->port, Network::Unknown};
  // The network byte is judged only after the address has been parsed, so a malformed address is
  // reported ahead of an unknown network.
  switch (*nb) {
    case 0x01:
      d.Network = Network::TCP;
      break;
    case 0x02:
      d.Network = Network::UDP;
      break;
    default:
      return std::unexpected(
          errors::New(std::string(prefix) + "unknown network type: ", static_cast<int64_t>(*nb)).ToBase());
  }
  return d;
}

base::Error Insufficient(int32_t n) { return errors::New("insufficient buffer: ", static_cast<int64_t>(n)).ToBase(); }

}  // namespace

const protocol::AddressSerializer& AddrParser() {
  // Built once and used for both directions, so reading and writing agree on the type bytes and on
  // the port coming before the address.
  static const protocol::AddressSerializer parser = protocol::NewAddressParser(
      {protocol::AddressFamilyByte(0x01, AddressFamily::IPv4), protocol::AddressFamilyByte(0x02, AddressFamily::Domain),
       protocol::AddressFamilyByte(0x03, AddressFamily::IPv6), protocol::PortThenAddress()});
  return parser;
}

// Appends one metadata block to b. b.UDP is an input here: the caller sets it beforehand to get
// the global ID into a New frame or a packet address into a later one. On an error b keeps a
// partial block whose length was never filled in, so it must not be sent.
base::Result<void> FrameMetadata::WriteTo(buf::Buffer& b) const {
  auto len_field = b.Extend(2);
  const int32_t len0 = b.Len();
  PutU16(b, SessionID);
  (void)b.WriteByte(static_cast<uint8_t>(Status));
  (void)b.WriteByte(Option);
  if (Status == SessionStatus::New) {
    const uint8_t nb = NetworkByte(Target.Network);
    if (nb != 0) (void)b.WriteByte(nb);
    if (auto r = PutAddress(b, Target); !r) return r;
    // An inbound with a known source network takes the place of the global ID; a frame never
    // carries both.
    const bool with_inbound = Inbound && NetworkByte(Inbound->Source.Network) != 0;
    if (with_inbound) {
      (void)b.WriteByte(NetworkByte(Inbound->Source.Network));
      if (auto r = PutAddress(b, Inbound->Source); !r) return r;
      if (const uint8_t lb = NetworkByte(Inbound->Local.Network); lb != 0) {
        (void)b.WriteByte(lb);
        if (auto r = PutAddress(b, Inbound->Local); !r) return r;
      }
    } else if (b.UDP) {
      (void)b.Write(GlobalID);
    }
  } else if (b.UDP) {
    (void)b.WriteByte(static_cast<uint8_t>(TargetNetwork::UDP));
    if (auto r = PutAddress(b, *b.UDP); !r) return r;
  }
  // The length leaves out its own two bytes: a Keep frame without an address has ID 2 + status 1 +
  // option 1, so the field holds 0x00, 0x04.
  const auto n = static_cast<uint16_t>(b.Len() - len0);
  len_field = b.BytesRange(len0 - 2, len0);
  len_field[0] = static_cast<uint8_t>(n >> 8);
  len_field[1] = static_cast<uint8_t>(n);
  return {};
}

// Parses a block whose length prefix is already removed. The optional fields are cleared first, so
// nothing from an earlier frame survives when the object is reused.
base::Result<void> FrameMetadata::UnmarshalFromBuffer(buf::Buffer& b, bool read_source_and_local) {
  Target = net::Destination{};
  GlobalID = {};
  Inbound.reset();
  if (b.Len() < 4) return std::unexpected(Insufficient(b.Len()));
  SessionID = GetU16(b.BytesTo(2));
  Status = static_cast<SessionStatus>(b.Byte(2));
  Option = b.Byte(3);

  // A Keep frame may name the address of its packet. Extra bytes that don't start with the UDP
  // network byte are ignored.
  const bool udp_keep = Status == SessionStatus::Keep && b.Len() > 4 && b.Byte(4) == 0x02;
  if (Status == SessionStatus::New || udp_keep) {
    // Smallest block with an address: 4 fixed bytes, 1 network, 2 port and 1 address type make 8.
    if (b.Len() < 8) return std::unexpected(Insufficient(b.Len()));
    b.Advance(4);
    auto d = ReadNetworkAddress(b, "");
    if (!d) return std::unexpected(d.error());
    Target = *d;
  }
  if (Status != SessionStatus::New) return {};
  // The frame has no marker telling a source address from a global ID, so the caller's flag
  // decides how the rest is read. With the flag set, Inbound is non-null even if no source
  // follows.
  if (read_source_and_local) {
    Inbound = std::make_shared<session::Inbound>();
    if (b.Len() > 0 && b.Byte(0) != 0) {
      auto src = ReadNetworkAddress(b, "reading source: ");
      if (!src) return std::unexpected(src.error());
      Inbound->Source = *src;
      if (b.Len() > 0 && b.Byte(0) != 0) {
        auto local = ReadNetworkAddress(b, "reading local: ");
        if (!local) return std::unexpected(local.error());
        Inbound->Local = *local;
      }
    }
  } else if (HasOption(OptionData) && Target.Network == Network::UDP && b.Len() >= 8) {
    std::copy_n(b.Bytes().begin(), 8, GlobalID.begin());
  }
  return {};
}

boost::asio::awaitable<base::Result<void>> FrameMetadata::Unmarshal(buf::BufferedReader& reader,
                                                                    bool read_source_and_local) {
  std::array<uint8_t, 2> lb{};
  auto r = co_await buf::ReadFull(reader, lb);
  if (!r) co_return r;
  const uint16_t len = GetU16(lb);
  // Checked before Extend, since the length comes from the peer and the block has to fit one
  // buffer.
  if (len > kMaxMetadataLen) {
    co_return std::unexpected(errors::New("invalid metalen ", static_cast<int64_t>(len)).AtError().ToBase());
  }
  buf::Buffer b = buf::StackNew();
  auto dst = b.Extend(len);
  auto rr = co_await buf::ReadFull(reader, dst);
  if (!rr) {
    // An end of stream inside the announced block means a cut-off frame, so it must not look like
    // a normal end.
    if (base::IsEndOfStream(rr.error()) && len > 0) co_return std::unexpected(base::UnexpectedEof());
    co_return rr;
  }
  co_return UnmarshalFromBuffer(b, read_source_and_local);
}

std::shared_ptr<Writer> Writer::NewWriter(uint16_t id, net::Destination dest, std::shared_ptr<buf::Writer> writer,
                                          TransferType transfer_type, GlobalIDBytes global_id,
                                          std::shared_ptr<session::Inbound> inbound) {
  auto w = std::make_shared<Writer>();
  w->id_ = id;
  w->dest_ = std::move(dest);
  w->writer_ = std::move(writer);
  w->transfer_type_ = transfer_type;
  w->global_id_ = global_id;
  w->inbound_ = std::move(inbound);
  return w;
}

// Starts as a follow-up: a response belongs to a session the peer already opened, so its frames
// are Keep and carry no target.
std::shared_ptr<Writer> Writer::NewResponseWriter(uint16_t id, std::shared_ptr<buf::Writer> writer,
                                                  TransferType transfer_type) {
  auto w = std::make_shared<Writer>();
  w->id_ = id;
  w->writer_ = std::move(writer);
  w->transfer_type_ = transfer_type;
  w->followup_ = true;
  return w;
}

FrameMetadata Writer::metadata() const {
  FrameMetadata m;
  m.SessionID = id_;
  m.Target = dest_;
  m.GlobalID = global_id_;
  m.Inbound = inbound_;
  m.Status = followup_ ? SessionStatus::Keep : SessionStatus::New;
  return m;
}

boost::asio::awaitable<base::Result<void>> Writer::writeMetaOnly() {
  FrameMetadata m = metadata();
  // Set after metadata() has read it; the other way round the opening frame would go out as Keep,
  // without the target.
  followup_ = true;
  buf::Buffer b = buf::New();
  if (auto r = m.WriteTo(b); !r) co_return r;
  buf::MultiBuffer out;
  out.push_back(std::move(b));
  // The local copy keeps the underlying writer alive while the coroutine is suspended.
  auto w = writer_;
  co_return co_await w->WriteMultiBuffer(std::move(out));
}

// Sends one chunk as a single write of metadata, size and payload, so the parts of a frame are
// handed over together.
boost::asio::awaitable<base::Result<void>> Writer::writeData(buf::MultiBuffer chunk) {
  FrameMetadata m = metadata();
  followup_ = true;
  m.Option |= OptionData;
  buf::Buffer b = buf::New();
  // WriteTo reads this address: a New frame then gets the global ID, a Keep frame the packet's own
  // address.
  if (chunk.size() == 1) b.UDP = chunk[0].UDP;
  if (auto r = m.WriteTo(b); !r) co_return r;
  // The payload size follows the metadata and isn't counted in its length. The chunk must fit 16
  // bits.
  PutU16(b, static_cast<uint16_t>(chunk.Len()));
  buf::MultiBuffer out;
  out.reserve(chunk.size() + 1);
  out.push_back(std::move(b));
  buf::MergeMulti(out, chunk);
  auto w = writer_;
  co_return co_await w->WriteMultiBuffer(std::move(out));
}

// An empty write still sends a frame without data, which can open the session before there is
// payload. On failure the unsent rest is released and the error returned.
boost::asio::awaitable<base::Result<void>> Writer::WriteMultiBuffer(buf::MultiBuffer mb) {
  if (mb.IsEmpty()) {
    buf::ReleaseMulti(mb);
    co_return co_await writeMetaOnly();
  }
  while (!mb.empty()) {
    buf::MultiBuffer chunk;
    // Streams may be cut anywhere up to kMaxDataLen. Packets go one buffer per frame, which keeps
    // datagram boundaries and addresses: three datagrams make three frames.
    if (transfer_type_ == TransferType::Stream) {
      chunk = buf::SplitSize(mb, kMaxDataLen);
    } else {
      chunk.push_back(buf::SplitFirst(mb));
    }
    if (chunk.IsEmpty()) continue;  // missing or empty buffers carry nothing
    auto r = co_await writeData(std::move(chunk));
    if (!r) {
      buf::ReleaseMulti(mb);
      co_return r;
    }
  }
  co_return base::Result<void>{};
}

// Ends only this session; the shared underlying writer stays open. The result is success even if
// the End frame could not be written.
boost::asio::awaitable<base::Result<void>> Writer::Close() {
  FrameMetadata m;
  m.SessionID = id_;
  m.Status = SessionStatus::End;
  if (has_error_) m.Option |= OptionError;
  buf::Buffer b = buf::New();
  if (m.WriteTo(b)) {
    buf::MultiBuffer out;
    out.push_back(std::move(b));
    auto w = writer_;
    auto r = co_await w->WriteMultiBuffer(std::move(out));
    (void)r;
  }
  co_return base::Result<void>{};
}

// Yields the one packet of a data frame, then end of stream, so each data frame needs a new
// reader.
boost::asio::awaitable<buf::ReadResult> PacketReader::ReadMultiBuffer() {
  buf::ReadResult out;
  if (eof_) {
    out.err = base::Eof();
    co_return out;
  }
  std::array<uint8_t, 2> lb{};
  auto r = co_await buf::ReadFull(*reader_, lb);
  if (!r) {
    out.err = r.error();
    co_return out;
  }
  const uint16_t size = GetU16(lb);
  if (size > kMaxDataLen) {
    out.err = errors::New("packet size too large: ", static_cast<int64_t>(size)).ToBase();
    co_return out;
  }
  buf::Buffer b = buf::New();
  auto dst = b.Extend(size);
  auto rr = co_await buf::ReadFull(*reader_, dst);
  if (!rr) {
    // A zero-size packet has no bytes to miss, so only a non-zero size turns an end of stream into
    // an unexpected one.
    out.err = size > 0 && base::IsEndOfStream(rr.error()) ? base::UnexpectedEof() : rr.error();
    co_return out;
  }
  eof_ = true;
  if (dest_ && dest_->Network == net::Network::UDP) b.UDP = *dest_;
  out.mb.push_back(std::move(b));
  co_return out;
}

// The chunk count of 1 matches the single sized payload writeData puts in a frame. The const size
// parser is shared by all readers made here.
std::shared_ptr<buf::Reader> NewStreamReader(std::shared_ptr<buf::BufferedReader> reader) {
  static const auto sizer = std::make_shared<const crypto::PlainChunkSizeParser>();
  return crypto::NewChunkStreamReaderWithChunkCount(sizer, std::move(reader), 1);
}

std::shared_ptr<buf::Reader> NewPacketReader(std::shared_ptr<buf::BufferedReader> reader,
                                             std::optional<net::Destination> dest) {
  return std::make_shared<PacketReader>(std::move(reader), std::move(dest));
}

}  // namespace vorn::mux
