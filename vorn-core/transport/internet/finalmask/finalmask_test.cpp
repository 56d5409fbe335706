/*
 * Tests the mask chains against in-memory sockets, connections and listeners, without touching the
 * network. The fake header masks write a run of one letter and the fake plain mask a single 'c',
 * so the order of the layers can be read straight from the recorded bytes. Coroutines are driven
 * by RunCo, and results come back through pointers or the fakes' own records. Tests on the
 * MaskTest fixture also collect log lines, since a dropped datagram gives no error and only its
 * log line tells why.
 */
#include "vorn-core/transport/internet/finalmask/finalmask.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>

#include "base/testing/testing.h"
#include "vorn-core/common/log/log.h"

namespace vorn::finalmask {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// An in-memory datagram socket: reads pop queued datagrams, writes are recorded.
class MemPacket final : public base::PacketConn {
 public:
  asio::awaitable<base::Result<Received>> ReadFrom(const base::Context&, std::span<uint8_t> buf) override {
    // An empty queue is an error rather than a wait, so a test that reads too often fails instead
    // of hanging.
    if (in.empty()) co_return base::Fail("nothing queued");
    Bytes d = std::move(in.front());
    in.pop_front();
    // Whatever does not fit the buffer is lost, as with a real datagram socket.
    const size_t n = std::min(d.size(), buf.size());
    std::copy_n(d.begin(), n, buf.begin());
    co_return Received{n, base::NetAddr{"udp", "10.0.0.1", 53}};
  }
  asio::awaitable<base::Result<void>> WriteTo(const base::Context&, std::span<const uint8_t> d,
                                              const base::NetAddr&) override {
    // The bytes are copied because the span points into the sender's buffer, which
    // headerManagerConn reuses for its next datagram.
    out.emplace_back(d.begin(), d.end());
    co_return base::Ok();
  }
  void Close() override {}
  base::NetAddr LocalAddr() const override { return {}; }
  void SetReadDeadline(std::optional<base::MonoTime>) override {}
  void SetWriteDeadline(std::optional<base::MonoTime>) override {}

  std::deque<Bytes> in;
  std::vector<Bytes> out;
};

// The socket of a header mask: a header of `size` copies of `tag`.
class TagHeader final : public base::PacketConn, public HeaderPacket {
 public:
  TagHeader(int size, char tag) : size_(size), tag_(tag) {}
  int Size() const override { return size_; }
  // Has no length check of its own and relies on headerManagerConn, which drops datagrams shorter
  // than the sum of the headers before it calls any mask.
  base::Result<size_t> ReadFrom(std::span<uint8_t> w) override {
    for (int i = 0; i < size_; i++) {
      if (w[i] != static_cast<uint8_t>(tag_)) return base::Fail(std::string("bad header ") + tag_);
    }
    return w.size() - size_;
  }
  base::Result<size_t> WriteTo(std::span<uint8_t> buf, size_t len) override {
    std::fill_n(buf.begin(), size_, static_cast<uint8_t>(tag_));
    // `len` already includes this header's room, so filling that room leaves the length unchanged.
    return len;
  }
  // headerManagerConn only calls the in-place HeaderPacket overloads. The socket overloads fail so
  // that a call reaching them by mistake shows up.
  asio::awaitable<base::Result<Received>> ReadFrom(const base::Context&, std::span<uint8_t>) override {
    co_return base::Fail("not a socket");
  }
  asio::awaitable<base::Result<void>> WriteTo(const base::Context&, std::span<const uint8_t>,
                                              const base::NetAddr&) override {
    co_return base::Fail("not a socket");
  }
  void Close() override {}
  base::NetAddr LocalAddr() const override { return {}; }
  void SetReadDeadline(std::optional<base::MonoTime>) override {}
  void SetWriteDeadline(std::optional<base::MonoTime>) override {}

 private:
  int size_;
  char tag_;
};

// Deriving from headerConn is what puts this mask into a header run; without it the chain would
// treat it as a plain mask and pass it a real socket.
class HeaderMask final : public Udpmask, public headerConn {
 public:
  HeaderMask(int size, char tag) : size_(size), tag_(tag) {}
  base::Result<base::PacketConnPtr> WrapPacketConnClient(base::PacketConnPtr conn, int, int) override {
    // Header masks must be called without a socket, and this checks it in each test that uses one.
    EXPECT_EQ(conn, nullptr);
    return base::PacketConnPtr(std::make_shared<TagHeader>(size_, tag_));
  }
  base::Result<base::PacketConnPtr> WrapPacketConnServer(base::PacketConnPtr c, int l, int n) override {
    return WrapPacketConnClient(std::move(c), l, n);
  }

 private:
  int size_;
  char tag_;
};

// A plain mask whose socket puts one 'c' in front of every datagram it sends.
class PrefixPacket final : public base::PacketConn {
 public:
  explicit PrefixPacket(base::PacketConnPtr inner) : inner_(std::move(inner)) {}
  asio::awaitable<base::Result<Received>> ReadFrom(const base::Context& ctx, std::span<uint8_t> b) override {
    // Reads pass through untouched: the 'c' is added on writes but not removed here, so datagrams
    // queued for a test must leave it out.
    return inner_->ReadFrom(ctx, b);
  }
  asio::awaitable<base::Result<void>> WriteTo(const base::Context& ctx, std::span<const uint8_t> d,
                                              const base::NetAddr& to) override {
    // `out` lives in the coroutine frame, so the bytes stay valid while the inner write is
    // suspended.
    Bytes out{'c'};
    out.insert(out.end(), d.begin(), d.end());
    auto r = co_await inner_->WriteTo(ctx, out, to);
    co_return r;
  }
  void Close() override {}
  base::NetAddr LocalAddr() const override { return {}; }
  void SetReadDeadline(std::optional<base::MonoTime>) override {}
  void SetWriteDeadline(std::optional<base::MonoTime>) override {}
  base::PacketConnPtr inner_;
};

// Records the level and last position of each call, so a test can check how the chain numbers its
// masks.
class PlainMask final : public Udpmask {
 public:
  base::Result<base::PacketConnPtr> WrapPacketConnClient(base::PacketConnPtr conn, int level, int last) override {
    levels.emplace_back(level, last);
    return base::PacketConnPtr(std::make_shared<PrefixPacket>(std::move(conn)));
  }
  base::Result<base::PacketConnPtr> WrapPacketConnServer(base::PacketConnPtr c, int l, int n) override {
    return WrapPacketConnClient(std::move(c), l, n);
  }
  std::vector<std::pair<int, int>> levels;
};

// Stores each log message as text under a mutex, since messages may be logged from a thread other
// than the test's.
struct DebugLines : log::Handler {
  std::mutex mu;
  std::vector<std::string> lines;
  void Handle(log::MessagePtr m) override {
    std::lock_guard lk(mu);
    lines.push_back(m->String());
  }
  bool Has(std::string_view s) {
    std::lock_guard lk(mu);
    for (auto& l : lines) {
      if (l.find(s) != std::string::npos) return true;
    }
    return false;
  }
};

class MaskTest : public ::testing::Test {
 protected:
  void SetUp() override { log::RegisterHandler(logs); }
  void TearDown() override { log::RegisterHandler(nullptr); }
  // GoogleTest makes a new fixture object for each test, so the lines of one test are not seen by
  // the next.
  std::shared_ptr<DebugLines> logs = std::make_shared<DebugLines>();
};

// The list A(4), B(2), plain, D(8) must become three layers: a run of A and B on the raw socket,
// the plain mask over it, and a run of D alone on top.
TEST_F(MaskTest, HeaderRunsAroundAPlainMaskAndTheirWireLayout) {
  auto raw = std::make_shared<MemPacket>();
  auto plain = std::make_shared<PlainMask>();
  UdpmaskManager m({std::make_shared<HeaderMask>(4, 'A'), std::make_shared<HeaderMask>(2, 'B'), plain,
                    std::make_shared<HeaderMask>(8, 'D')});
  auto top = m.WrapPacketConnClient(raw);
  ASSERT_TRUE(top.has_value());
  auto* outer = dynamic_cast<headerManagerConn*>(top->get());
  ASSERT_NE(outer, nullptr);
  // The socket returned is the outermost layer, so the checks go from the last mask in the list
  // down to the raw socket.
  EXPECT_EQ(outer->sizes(), std::vector<int>{8});
  auto* c = dynamic_cast<PrefixPacket*>(outer->inner().get());
  ASSERT_NE(c, nullptr);
  auto* inner = dynamic_cast<headerManagerConn*>(c->inner_.get());
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->sizes(), (std::vector<int>{4, 2}));
  EXPECT_EQ(inner->inner(), raw);
  // The plain mask is third of four, giving level 2 and last 3: header masks count in the
  // numbering even though they share one socket.
  EXPECT_EQ(plain->levels, (std::vector<std::pair<int, int>>{{2, 3}}));

  // The socket is a parameter, not a capture: parameters are copied into the coroutine's frame,
  // while captures stay in the lambda object and would depend on its lifetime.
  base::testkit::RunCo([](base::PacketConnPtr top) -> asio::awaitable<void> {
    const base::Context ctx;
    const Bytes payload = B("xy");
    const base::NetAddr to{"udp", "10.0.0.2", 9};
    auto w = co_await top->WriteTo(ctx, payload, to);
    EXPECT_TRUE(w.has_value());
  }(*top));
  ASSERT_EQ(raw->out.size(), 1u);
  // The write enters at the top: D puts 8 bytes before "xy", the plain mask adds 'c', then the
  // lower run puts A and B in front. The first mask in the list is thus the first on the wire.
  EXPECT_EQ(raw->out[0], B("AAAABBcDDDDDDDDxy"));

  // And back: the inner run strips A and B, the outer one D.
  raw->in.push_back(B("AAAABBDDDDDDDDpayload"));
  base::testkit::RunCo([](base::PacketConnPtr top) -> asio::awaitable<void> {
    const base::Context ctx;
    std::vector<uint8_t> p(kMaxDatagram);
    auto r = co_await top->ReadFrom(ctx, p);
    EXPECT_TRUE(r.has_value());
    if (r) {
      EXPECT_EQ(Bytes(p.begin(), p.begin() + r->n), B("payload"));
    }
  }(*top));
}

// One datagram through a single run of header masks, in either direction. `buffer` matters only
// for reads and `write_len` only for writes.
struct DropCase {
  const char* name;
  std::vector<int> run;  // header sizes, tags 'a', 'b', ...
  Bytes incoming;        // empty: a write of `write_len` bytes instead
  size_t buffer = kMaxDatagram;
  size_t write_len = 0;
  const char* log;  // the Debug line, or "" when the datagram passes
  size_t want = 0;  // bytes read, or bytes on the wire for a write
};

// A drop has to look like success with a count of 0 plus a log line. The sizes sit near the
// limits: 5 bytes against 6 of headers, 300 payload bytes for a 100-byte buffer, and 4 header
// bytes with payloads of 4093 and 4092 around the 4096 limit.
TEST_F(MaskTest, DatagramsThatDoNotFitAreDroppedWithoutAnError) {
  const DropCase cases[] = {
      {"short length", {4, 2}, Bytes(5, 'a'), kMaxDatagram, 0, " mask read err short length", 0},
      {"bad header", {2}, B("zzpayload"), kMaxDatagram, 0, " mask read err ", 0},
      {"short buffer",
       {4},
       [] {
         // 4 header bytes followed by 300 of payload, so the header check passes and only the copy
         // into the 100-byte buffer fails.
         Bytes d(4, 'a');
         d.resize(304, 'p');
         return d;
       }(),
       100,
       0,
       " mask read err short buffer",
       0},
      {"fits a small buffer", {4}, B("aaaapayload"), 100, 0, "", 7},
      {"write too long", {4}, {}, 0, 4093, " mask write err short write", 0},
      {"write fills the datagram", {4}, {}, 0, 4092, "", 4096},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto raw = std::make_shared<MemPacket>();
    std::vector<std::shared_ptr<Udpmask>> masks;
    char tag = 'a';
    // Each header takes the next letter, so a run of {4, 2} expects "aaaabb". Five bytes of 'a'
    // are too short for that and are dropped before any tag is compared.
    for (int s : tc.run) masks.push_back(std::make_shared<HeaderMask>(s, tag++));
    // The manager is a temporary. The chain it returns owns the header sockets and the raw socket,
    // so it goes on working without the manager.
    auto top = UdpmaskManager(masks).WrapPacketConnClient(raw);
    ASSERT_TRUE(top.has_value());
    auto* hm = dynamic_cast<headerManagerConn*>(top->get());
    ASSERT_NE(hm, nullptr);
    // No case expects this value, so a coroutine that fails before it stores a count cannot pass
    // by accident.
    size_t got = 99999;
    if (!tc.incoming.empty()) {
      raw->in.push_back(tc.incoming);
      base::testkit::RunCo([](headerManagerConn* hm, size_t buffer, size_t* got) -> asio::awaitable<void> {
        const base::Context ctx;
        std::vector<uint8_t> p(buffer);
        auto r = co_await hm->ReadFrom(ctx, p);
        EXPECT_TRUE(r.has_value());
        if (r) *got = r->n;
      }(hm, tc.buffer, &got));
      EXPECT_EQ(got, tc.want);
    } else {
      base::testkit::RunCo([](headerManagerConn* hm, size_t len, size_t* got) -> asio::awaitable<void> {
        const base::Context ctx;
        const std::vector<uint8_t> p(len, 'q');
        const base::NetAddr to{"udp", "10.0.0.2", 9};
        auto r = co_await hm->WriteToCounted(ctx, p, to);
        EXPECT_TRUE(r.has_value());
        if (r) *got = *r;
      }(hm, tc.write_len, &got));
      // `want` is the size on the wire while `got` is the payload count, so a passing write is
      // compared with write_len: 4092 bytes reported, 4096 sent.
      EXPECT_EQ(got, tc.want == 0 ? 0 : tc.write_len);
      EXPECT_EQ(raw->out.size(), tc.want == 0 ? 0u : 1u);
      if (!raw->out.empty()) {
        EXPECT_EQ(raw->out[0].size(), tc.want);
      }
    }
    // An empty `log` just skips this check; such a case does not prove that nothing was logged.
    if (*tc.log) {
      EXPECT_TRUE(logs->Has(tc.log)) << tc.log;
    }
  }
}

// Covers both ways a header mask can break its contract: the client side returns a socket that is
// no HeaderPacket, the server side a null one. Both must come back as errors when the chain is
// built, before any datagram is handled.
TEST_F(MaskTest, HeaderMaskWithoutAHeaderSocketIsRefused) {
  struct Broken final : Udpmask, headerConn {
    base::Result<base::PacketConnPtr> WrapPacketConnClient(base::PacketConnPtr, int, int) override {
      return base::PacketConnPtr(std::make_shared<MemPacket>());
    }
    base::Result<base::PacketConnPtr> WrapPacketConnServer(base::PacketConnPtr, int, int) override {
      return base::PacketConnPtr(nullptr);
    }
  };
  UdpmaskManager m({std::make_shared<Broken>()});
  EXPECT_FALSE(m.WrapPacketConnClient(std::make_shared<MemPacket>()));
  EXPECT_FALSE(m.WrapPacketConnServer(std::make_shared<MemPacket>()));
}

// The plain end of a chain. It is not a TcpMaskConn, so unwrapping has to stop at it; MaskedConn
// derives from it to get the connection methods.
class NullConn : public base::Conn {
 public:
  asio::awaitable<base::Result<size_t>> Read(const base::Context&, std::span<uint8_t>) override {
    co_return base::Fail("none");
  }
  asio::awaitable<base::Result<void>> Write(const base::Context&, std::span<const uint8_t>) override {
    co_return base::Ok();
  }
  void Close() override {}
  base::NetAddr LocalAddr() const override { return {}; }
  base::NetAddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(std::optional<base::MonoTime>) override {}
  void SetWriteDeadline(std::optional<base::MonoTime>) override {}
};

// Has both Conn and TcpMaskConn as bases, which lets UnwrapTcpMask find the mask side by a cast
// from the connection pointer.
class MaskedConn final : public NullConn, public TcpMaskConn {
 public:
  MaskedConn(base::ConnPtr raw, bool splice) : raw_(std::move(raw)), splice_(splice) {}
  base::ConnPtr RawConn() override { return raw_; }
  bool Splice() override { return splice_; }
  base::ConnPtr raw_;
  bool splice_;
};

// Two layers that can splice unwrap to the raw connection. An outer layer that cannot is returned
// itself, even though the one below it could be removed, and an unmasked connection comes back
// unchanged.
TEST(Unwrap, StopsAtTheFirstMaskThatCannotSplice) {
  auto raw = std::make_shared<NullConn>();
  auto inner = std::make_shared<MaskedConn>(raw, true);
  EXPECT_EQ(UnwrapTcpMask(std::make_shared<MaskedConn>(inner, true)), raw);
  auto outer = std::make_shared<MaskedConn>(inner, false);
  EXPECT_EQ(UnwrapTcpMask(outer), outer);
  EXPECT_EQ(UnwrapTcpMask(raw), raw);
}

// Each Tag notes its id in `seen` before it succeeds or fails, so the list shows which masks were
// called and in what order, on the client side and then on the server side.
TEST(TcpChain, MasksApplyInOrderAndTheFirstFailureEnds) {
  struct Tag final : Tcpmask {
    explicit Tag(std::vector<int>* seen, int id, bool fail) : seen(seen), id(id), fail(fail) {}
    base::Result<base::ConnPtr> WrapConnClient(base::ConnPtr c) override {
      seen->push_back(id);
      if (fail) return base::Fail("mask " + std::to_string(id) + " failed");
      return base::ConnPtr(std::make_shared<MaskedConn>(c, true));
    }
    base::Result<base::ConnPtr> WrapConnServer(base::ConnPtr c) override { return WrapConnClient(c); }
    std::vector<int>* seen;
    int id;
    bool fail;
  };
  std::vector<int> seen;
  TcpmaskManager ok({std::make_shared<Tag>(&seen, 1, false), std::make_shared<Tag>(&seen, 2, false)});
  auto raw = std::make_shared<NullConn>();
  auto c = ok.WrapConnClient(raw);
  ASSERT_TRUE(c.has_value());
  // Both layers report that they can splice, so unwrapping goes through the two of them down to
  // the connection the chain started with.
  EXPECT_EQ(UnwrapTcpMask(*c), raw);
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  seen.clear();
  TcpmaskManager bad({std::make_shared<Tag>(&seen, 1, true), std::make_shared<Tag>(&seen, 2, false)});
  auto f = bad.WrapConnServer(raw);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "mask 1 failed");
  // Mask 2 is missing from the list: the chain ended at the first failure and did not call it.
  EXPECT_EQ(seen, std::vector<int>{1});
}

// Gives out its connection once and then reports itself closed, which lets a test see both a
// successful accept and a failed one.
class OneConnListener final : public base::Listener {
 public:
  explicit OneConnListener(base::ConnPtr c) : c_(std::move(c)) {}
  asio::awaitable<base::Result<base::ConnPtr>> Accept(const base::Context&) override {
    if (!c_) co_return base::Fail(base::Error::OfKind(base::ErrorKind::kClosed));
    // exchange() leaves c_ null, and that is what sends the next Accept to the closed error.
    co_return std::exchange(c_, nullptr);
  }
  void Close() override {}
  base::NetAddr Addr() const override { return {}; }

 private:
  base::ConnPtr c_;
};

// Only the server side of this mask fails, so the log line also proves that the listener uses that
// side. The accepted connection must still arrive, and it must be the raw one.
TEST_F(MaskTest, ListenerHandsOnTheRawConnectionWhenTheServerSideFails) {
  struct Failing final : Tcpmask {
    base::Result<base::ConnPtr> WrapConnClient(base::ConnPtr c) override { return c; }
    base::Result<base::ConnPtr> WrapConnServer(base::ConnPtr) override { return base::Fail("bad preface"); }
  };
  auto raw = std::make_shared<NullConn>();
  base::ListenerPtr l;
  {
    // The manager is destroyed at the end of this block, before the first Accept, so the test
    // would break if the listener only referred to it.
    TcpmaskManager m({std::make_shared<Failing>()});
    l = m.WrapListener(std::make_shared<OneConnListener>(raw)).value();
  }  // the listener keeps its own masks
  base::ConnPtr got;
  base::testkit::RunCo([](base::ListenerPtr l, base::ConnPtr* got) -> asio::awaitable<void> {
    const base::Context ctx;
    auto c = co_await l->Accept(ctx);
    EXPECT_TRUE(c.has_value());
    if (c) *got = *c;
    // With no connection left the inner listener fails, and that error has to pass through the
    // wrapper instead of being swallowed like a mask error.
    auto end = co_await l->Accept(ctx);
    EXPECT_FALSE(end.has_value());
  }(l, &got));
  EXPECT_EQ(got, raw);
  EXPECT_TRUE(logs->Has("mask err > bad preface"));
}

}  // namespace
}  // namespace vorn::finalmask
