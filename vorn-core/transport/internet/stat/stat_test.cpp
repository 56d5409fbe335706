/*
 * Wraps one end of a TCP pair with a write counter and no read counter, then checks in a single
 * coroutine that the counter moves to 10 on the first write and stays there through a read and a
 * failed write, and that unwrapping gives back the same objects.
 */
#include "vorn-core/transport/internet/stat/stat.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/testing/testing.h"
#include "vorn-core/common/buf/conn_testutil.h"

namespace vorn::stat {
namespace {

namespace asio = boost::asio;
using buf::testing::AtomicCounter;

// Checks here use EXPECT because the ASSERT macros leave with a plain return, which a coroutine
// cannot contain.
asio::awaitable<void> OnlyWrites() {
  auto [a, b] = co_await buf::testing::TcpPair();
  if (!a) co_return;
  auto writes = std::make_shared<AtomicCounter>();
  auto c = std::make_shared<CounterConnection>(a, nullptr, writes);
  base::Context ctx;
  const std::string out = "0123456789";
  auto w = co_await c->Write(ctx, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
  EXPECT_TRUE(w.has_value());
  EXPECT_EQ(writes->Value(), 10);
  // The plain end sends 4 bytes so that the wrapped end has something to read without a read
  // counter: the read must still report 4 and the write count must not move.
  auto back = co_await b->Write(ctx, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), 4));
  EXPECT_TRUE(back.has_value());
  uint8_t dst[16];
  auto r = co_await c->Read(ctx, dst);
  EXPECT_TRUE(r.has_value() && *r == 4);
  EXPECT_EQ(writes->Value(), 10);

  Unwrapped u = TryUnwrapStatsConn(c);
  EXPECT_EQ(u.conn.get(), a.get());
  EXPECT_EQ(u.read_counter, nullptr);
  EXPECT_EQ(u.write_counter.get(), writes.get());
  Unwrapped plain = TryUnwrapStatsConn(a);
  EXPECT_EQ(plain.conn.get(), a.get());
  EXPECT_EQ(plain.read_counter, nullptr);
  EXPECT_EQ(plain.write_counter, nullptr);
  EXPECT_EQ(TryUnwrapStatsConn(nullptr).conn, nullptr);

  // Failures pass unchanged and are not counted.
  a->Close();
  auto failed = co_await c->Write(ctx, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), 10));
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(writes->Value(), 10);
  b->Close();
}

TEST(CounterConnection, CountsOnlyWhatItHasCountersFor) { EXPECT_TRUE(base::testkit::RunCo(OnlyWrites())); }

}  // namespace
}  // namespace vorn::stat
