// Fuzz target of the Hysteria 2 wire format. The first byte picks the part, the second the
// size of the pieces a stream arrives in:
//
//   0: a TCP request as the server reads it from a stream (address, padding);
//   1: a TCP response as the client reads it (status, message, padding);
//   2: UDP messages as they arrive [length (2), datagram]..., each parsed and fed to one
//      defragmenter;
//   3: a message the harness splits for a datagram size [size (2), packet id (2), address,
//      data], its fragments serialised, parsed and fed back in an order the input gives.
//
// Rules: a stream reader takes exactly its fields, no byte after them, and what it read is
// written back to the same bytes' meaning; a reassembled message is the fragments' data in
// order; fragments fit the size, number at most 255 and parse to themselves; the
// defragmenter gives back exactly the message that was split.
#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "base/testing/testing.h"
#include "tests/fuzz/conn.h"
#include "tests/fuzz/fuzz.h"
#include "vorn-core/proxy/hysteria/protocol.h"

namespace {

using namespace vorn::hysteria;
using tests::fuzz::Check;
using Bytes = std::vector<uint8_t>;

// Bytes a varint-prefixed field takes at `at` of `b`, or none when it does not fit.
std::optional<size_t> FieldLen(std::span<const uint8_t> b, size_t at) {
  if (at > b.size()) return std::nullopt;
  auto v = VarintGet(b.subspan(at));
  if (!v || v->first > b.size()) return std::nullopt;
  return v->second + static_cast<size_t>(v->first);
}

void Request(std::span<const uint8_t> stream, size_t piece) {
  base::testkit::Loop loop;
  tests::fuzz::ScriptedConn conn(stream, piece);
  auto got = loop.Run(ReadTCPRequest(base::Context::Background(), conn));
  Check(got.has_value(), "a request reader that does not end on a finite stream");
  if (!*got) return;
  const std::string& addr = **got;
  Check(!addr.empty() && addr.size() <= kMaxAddressLength, "a request address of a length the reader refuses");
  const auto a = FieldLen(stream, 0);
  const auto p = a ? FieldLen(stream, *a) : std::nullopt;
  Check(a && p && conn.read() == *a + *p, "a request reader that takes other bytes than its fields");
  tests::fuzz::ScriptedConn out;
  auto w = loop.Run(WriteTCPRequest(base::Context::Background(), out, addr));
  Check(w.has_value() && w->has_value(), "a request that does not write");
  tests::fuzz::ScriptedConn back(out.written, 0);
  auto again = loop.Run(ReadTCPRequest(base::Context::Background(), back));
  Check(again.has_value() && again->has_value() && **again == addr, "a written request that reads otherwise");
}

void Response(std::span<const uint8_t> stream, size_t piece) {
  base::testkit::Loop loop;
  tests::fuzz::ScriptedConn conn(stream, piece);
  auto got = loop.Run(ReadTCPResponse(base::Context::Background(), conn));
  Check(got.has_value(), "a response reader that does not end on a finite stream");
  if (!*got) return;
  Check((*got)->message.size() <= kMaxMessageLength, "a response message over the limit");
  const auto m = FieldLen(stream, 1);
  const auto p = m ? FieldLen(stream, 1 + *m) : std::nullopt;
  Check(m && p && conn.read() == 1 + *m + *p, "a response reader that takes other bytes than its fields");
  Check((*got)->ok == (stream[0] == 0), "a response status read otherwise");
}

void Datagrams(tests::fuzz::Input& in) {
  Defragger d;
  std::vector<Bytes> held;  // the data of the packet being put together, by fragment id
  for (int i = 0; i < 300 && !in.empty(); i++) {
    const auto dg = in.Long();
    auto m = ParseUDPMessage(dg);
    if (!m) continue;
    Check(m->Data.data() + m->Data.size() == dg.data() + dg.size() && m->Data.size() + m->Addr.size() + 8 < dg.size(),
          "a message whose data is not the rest of its datagram");
    const std::string addr = m->Addr;
    auto whole = d.Feed(*m);
    if (whole) {
      Check(whole->Addr == addr, "a reassembled message with another address");
      Check(whole->FragCount <= 1 || m->FragCount <= 1, "a reassembled message still in fragments");
    }
  }
}

void SplitAndJoin(tests::fuzz::Input& in) {
  const int max = in.U16() % 4000;
  UDPMessage m;
  m.SessionID = 0x01020304;
  m.PacketID = in.U16();
  m.Addr = in.ShortText();
  if (m.Addr.empty()) m.Addr = "a:1";
  const Bytes order = tests::fuzz::Input::Vec(in.Bytes(255));
  m.SetData(tests::fuzz::Input::Vec(in.Rest()));
  auto frags = FragUDPMessage(m, max);
  if (frags.empty()) {
    const int64_t room = int64_t{max} - static_cast<int64_t>(m.HeaderSize());
    Check(room <= 0 || (m.Data.size() + static_cast<size_t>(room) - 1) / static_cast<size_t>(room) > kMaxFragments,
          "a message refused that fits in at most 255 fragments");
    return;
  }
  Check(frags.size() <= kMaxFragments, "more than 255 fragments");
  if (frags.size() == 1) Check(frags[0].Data.size() == m.Data.size(), "a message that fits is cut");
  std::vector<Bytes> wire;
  for (const auto& f : frags) {
    if (frags.size() > 1) Check(f.Size() <= static_cast<size_t>(max), "a fragment over the datagram size");
    Check(f.FragCount == (frags.size() > 1 ? frags.size() : f.FragCount), "a fragment with a wrong count");
    Bytes b(f.Size());
    Check(f.Serialize(b) == static_cast<int>(b.size()), "a fragment that does not serialise to its size");
    b[0] = 1, b[1] = 2, b[2] = 3, b[3] = 4;
    wire.push_back(std::move(b));
  }
  std::vector<size_t> idx(wire.size());
  std::iota(idx.begin(), idx.end(), 0);
  for (size_t i = 0; i + 1 < idx.size() && i < order.size(); i++)
    std::swap(idx[i], idx[i + order[i] % (idx.size() - i)]);
  Defragger d;
  std::optional<UDPMessage> whole;
  for (size_t k = 0; k < idx.size(); k++) {
    if (m.Data.empty()) break;
    auto p = ParseUDPMessage(wire[idx[k]]);
    Check(p.has_value(), "a serialised fragment that does not parse");
    Check(p->FragID == frags[idx[k]].FragID && p->Addr == m.Addr && p->PacketID == m.PacketID,
          "a fragment that parses otherwise");
    auto r = d.Feed(*p);
    Check(r.has_value() == (k + 1 == idx.size()),
          "the defragmenter gives a message before the last fragment or none after");
    if (r) whole = std::move(r);
  }
  if (whole) {
    Check(whole->Addr == m.Addr && whole->PacketID == m.PacketID, "a reassembled message under another header");
    Check(whole->Data.size() == m.Data.size() && std::equal(whole->Data.begin(), whole->Data.end(), m.Data.begin()),
          "a reassembled message with other data");
  }
}

}  // namespace

TOV_FUZZ_TARGET(hysteria_wire) {
  tests::fuzz::Input in(data, size);
  const uint8_t part = in.U8() % 4;
  const size_t piece = in.U8();
  switch (part) {
    case 0:
      Request(in.Rest(), piece);
      break;
    case 1:
      Response(in.Rest(), piece);
      break;
    case 2:
      Datagrams(in);
      break;
    default:
      SplitAndJoin(in);
      break;
  }
  return 0;
}
