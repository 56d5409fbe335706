// The nghttp2 session wrapper between a client and a server session in memory: each opens
// with its settings and window, flow control waits for the reader, and a session that ended
// takes no more bytes.
#include "base/http/h2_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace base::http {
namespace {

// The types of the frames in `bytes` (after the client's connection preface, if any).
std::vector<int> FrameTypes(std::string bytes) {
  constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  if (bytes.starts_with(kPreface)) bytes.erase(0, kPreface.size());
  std::vector<int> types;
  size_t at = 0;
  while (bytes.size() - at >= 9) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    const size_t len = size_t{p[0]} << 16 | size_t{p[1]} << 8 | p[2];
    types.push_back(p[3]);
    at += 9 + len;
  }
  return types;
}

size_t received_data = 0;
int CountData(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t len, void*) {
  received_data += len;
  return 0;
}

struct Pair {
  H2Session client, server;
  Pair(std::vector<nghttp2_settings_entry> client_settings, int32_t client_window) {
    H2Session::Options c{.side = H2Session::Side::kClient,
                         .callbacks = {.on_data_chunk_recv = CountData},
                         .settings = std::move(client_settings),
                         .connection_window = client_window};
    H2Session::Options s{.side = H2Session::Side::kServer,
                         .settings = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250}},
                         .connection_window = 16 << 20};
    EXPECT_TRUE(client.Open(c, nullptr).has_value());
    EXPECT_TRUE(server.Open(s, nullptr).has_value());
  }
  // Moves what each side has to send to the other until both are quiet.
  void Exchange() {
    for (int round = 0; round < 8; ++round) {
      auto c = client.Drain();
      auto s = server.Drain();
      ASSERT_TRUE(c.has_value() && s.has_value());
      if (c->empty() && s->empty()) return;
      ASSERT_TRUE(server.Receive(std::span(reinterpret_cast<const uint8_t*>(c->data()), c->size())).has_value());
      ASSERT_TRUE(client.Receive(std::span(reinterpret_cast<const uint8_t*>(s->data()), s->size())).has_value());
    }
  }
};

TEST(H2SessionTest, EachSideOpensWithItsSettingsAndWindow) {
  Pair p({{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}, {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}}, 8 << 20);
  p.Exchange();
  EXPECT_EQ(nghttp2_session_get_remote_settings(p.server.session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), 100u);
  EXPECT_EQ(nghttp2_session_get_remote_settings(p.server.session, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE), 1u << 20);
  EXPECT_EQ(nghttp2_session_get_remote_settings(p.client.session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), 250u);
  EXPECT_EQ(nghttp2_session_get_remote_window_size(p.server.session), 8 << 20);
  EXPECT_EQ(nghttp2_session_get_remote_window_size(p.client.session), 16 << 20);
}

// An endless body: the peer's window alone holds it back.
ssize_t Body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t*, nghttp2_data_source*, void*) {
  std::memset(buf, 'x', length);
  return static_cast<ssize_t>(length);
}

TEST(H2SessionTest, WindowOpensOnlyAsTheReaderConsumes) {
  // A stream window of 1 KiB: the server's answer fills it.
  Pair p({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1024}}, 1 << 20);
  std::vector<std::pair<std::string, std::string>> request = {
      {":method", "GET"}, {":scheme", "https"}, {":authority", "a.test"}, {":path", "/"}};
  auto nva = H2HeaderList(request);
  const int32_t id = nghttp2_submit_request(p.client.session, nullptr, nva.data(), nva.size(), nullptr, nullptr);
  ASSERT_GT(id, 0);
  p.Exchange();
  std::vector<std::pair<std::string, std::string>> response = {{":status", "200"}};
  auto rnva = H2HeaderList(response);
  nghttp2_data_provider body{.source = {.ptr = nullptr}, .read_callback = Body};
  ASSERT_EQ(nghttp2_submit_response(p.server.session, id, rnva.data(), rnva.size(), &body), 0);
  received_data = 0;
  auto out = p.server.Drain();
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(p.client.Receive(std::span(reinterpret_cast<const uint8_t*>(out->data()), out->size())).has_value());
  EXPECT_EQ(received_data, 1024u);

  // Nothing gives the window back until the data is consumed.
  auto none = p.client.Drain();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(FrameTypes(*none), std::vector<int>{});
  ASSERT_EQ(nghttp2_session_consume(p.client.session, id, 1024), 0);
  auto update = p.client.Drain();
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(FrameTypes(*update), std::vector<int>{NGHTTP2_WINDOW_UPDATE});
}

TEST(H2SessionTest, EndedSessionTakesNoMoreBytes) {
  Pair p({}, 1 << 20);
  // A client that does not open with the preface fails the server's read.
  const std::string junk(32, '\xff');
  auto bad = p.server.Receive(std::span(reinterpret_cast<const uint8_t*>(junk.data()), junk.size()));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("http2: ")) << bad.error().Text();

  // The session is over once its GOAWAY is out.
  ASSERT_TRUE(p.client.Drain().has_value());  // its preface and settings
  ASSERT_EQ(nghttp2_session_terminate_session(p.client.session, NGHTTP2_NO_ERROR), 0);
  EXPECT_FALSE(p.client.Over());
  auto goaway = p.client.Drain();
  ASSERT_TRUE(goaway.has_value());
  EXPECT_EQ(FrameTypes(*goaway), std::vector<int>{NGHTTP2_GOAWAY});
  EXPECT_TRUE(p.client.Over());

  // Once its side ended it, neither direction moves.
  p.client.dead = true;
  EXPECT_EQ(p.client.Drain().error().Text(), "http2: connection closed");
  EXPECT_EQ(p.client.Receive({}).error().Text(), "http2: connection closed");
}

}  // namespace
}  // namespace base::http
