// Fuzz target of Vision's unpadding, as a client reads the server's padded stream. The
// first byte picks the input:
//
//   even: padded blocks made by the writer's own padding from [count, then per block: a
//         command, content length (2), content, padding length], an unpadded tail after a
//         block that ends padding, and the sizes of the reads the stream arrives in;
//   odd:  reads as they came [length (2), bytes]... (alternating directions).
//
// Rules: the reader gives back exactly the blocks' content and then the tail, however the
// reads cut the blocks; it never gives more bytes than it read; the record filter and the
// reshaping take any buffer; where the record walk over the raw reads says a write may end,
// the stream read from its start ends there on a whole application-data record.
#include <array>
#include <optional>
#include <vector>

#include "tests/fuzz/core_log.h"
#include "tests/fuzz/fuzz.h"
#include "vorn-core/common/buf/buffer.h"
#include "vorn-core/proxy/vision.h"

namespace {

using namespace vorn;
using tests::fuzz::Check;
using Bytes = std::vector<uint8_t>;

constexpr std::array<uint8_t, 16> kUser = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

buf::Buffer BufferOf(std::span<const uint8_t> b) {
  auto out = buf::NewWithSize(static_cast<int32_t>(std::max<size_t>(b.size(), 1)));
  (void)out.Write(b);
  return out;
}

// True when `stream` read as records from its start ends exactly after an application-data
// record.
bool EndsOnApplicationRecord(const Bytes& stream) {
  size_t at = 0;
  uint8_t type = 0;
  while (at < stream.size()) {
    if (stream.size() - at < 5) return false;
    type = stream[at];
    at += 5 + (static_cast<size_t>(stream[at + 3]) << 8 | stream[at + 4]);
  }
  return at == stream.size() && type == 0x17;
}

void Raw(tests::fuzz::Input& in) {
  proxy::TrafficState s(kUser);
  buf::MultiBuffer seen;
  proxy::RecordWalk walk;
  Bytes walked;
  for (int i = 0; i < 64 && !in.empty(); i++) {
    const auto bytes = in.Bytes(in.U16() % (buf::Size + 1));
    {
      buf::MultiBuffer mb;
      for (size_t at = 0; at < bytes.size(); at += 1000)
        mb.push_back(BufferOf(std::span(bytes).subspan(at, std::min<size_t>(1000, bytes.size() - at))));
      const int64_t cut = walk.Feed(mb);
      Check(cut >= 0 && cut <= mb.Len(), "a cut outside the write");
      if (cut > 0) {
        Bytes upTo = walked;
        upTo.insert(upTo.end(), bytes.begin(), bytes.begin() + cut);
        Check(EndsOnApplicationRecord(upTo), "a cut that is not the end of an application-data record");
      }
      walked.insert(walked.end(), bytes.begin(), bytes.end());
      buf::ReleaseMulti(mb);
    }
    const bool up = i % 2;
    auto out = proxy::VisionUnpadding(BufferOf(bytes), s, up, base::Context::Background());
    Check(static_cast<size_t>(out.Len()) <= bytes.size(), "more bytes out of the unpadding than went in");
    seen.push_back(std::move(out));
  }
  proxy::VisionFilterTls(seen, s, base::Context::Background());
  (void)proxy::IsCompleteRecord(seen);
  auto reshaped = proxy::ReshapeMultiBuffer(base::Context::Background(), std::move(seen));
  for (const auto& b : reshaped) Check(b.Len() <= buf::Size, "a reshaped buffer over the buffer size");
  buf::ReleaseMulti(reshaped);
}

void Padded(tests::fuzz::Input& in) {
  Bytes stream, want;
  std::optional<std::array<uint8_t, 16>> user = kUser;
  const size_t blocks = 1 + in.U8() % 8;
  bool ended = false;
  for (size_t i = 0; i < blocks && !ended; i++) {
    uint8_t command = in.U8() % 3;
    if (i + 1 == blocks && command == proxy::CommandPaddingContinue) command = proxy::CommandPaddingEnd;
    const auto content = in.Bytes(in.U16() % 8172);
    const uint32_t pad = in.U16() % 1500;
    want.insert(want.end(), content.begin(), content.end());
    // A long padding to `pad` bytes beyond the content, none drawn at random.
    const std::array<uint32_t, 4> seed = {static_cast<uint32_t>(content.size()) + 1, 0,
                                          static_cast<uint32_t>(content.size()) + pad, 0};
    auto block = proxy::VisionPadding(content.empty() ? buf::Buffer() : BufferOf(content), command, user, true,
                                      base::Context::Background(), seed);
    const auto bb = block.Bytes();
    stream.insert(stream.end(), bb.begin(), bb.end());
    ended = command != proxy::CommandPaddingContinue;
  }
  const auto tail = in.Bytes(in.U8());
  stream.insert(stream.end(), tail.begin(), tail.end());
  want.insert(want.end(), tail.begin(), tail.end());

  proxy::TrafficState s(kUser);
  Bytes got;
  size_t at = 0;
  for (bool first = true; at < stream.size(); first = false) {
    size_t n = 1 + in.U16() % buf::Size;
    if (first) n = std::max<size_t>(n, 21);  // the first read holds the user id and a block head
    n = std::min(n, stream.size() - at);
    auto out =
        proxy::VisionUnpadding(BufferOf(std::span(stream).subspan(at, n)), s, false, base::Context::Background());
    const auto ob = out.Bytes();
    got.insert(got.end(), ob.begin(), ob.end());
    at += n;
  }
  Check(got == want, "unpadding gives other bytes than the blocks' content and the tail");
}

}  // namespace

TOV_FUZZ_TARGET(vision_unpad) {
  tests::fuzz::QuietCoreLog();
  tests::fuzz::Input in(data, size);
  if (in.U8() % 2 == 0) {
    Padded(in);
  } else {
    Raw(in);
  }
  return 0;
}
