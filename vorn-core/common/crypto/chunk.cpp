/*
 * Cuts a byte stream into chunks that each follow a size prefix. left_over_size_ drives the
 * reader: at 0 the next call reads and decodes a prefix, otherwise it hands out at most that many
 * bytes and subtracts them.
 */
#include "vorn-core/common/crypto/chunk.h"

namespace vorn::crypto {

namespace asio = boost::asio;

// `b` must hold at least 2 bytes; 0x1234 becomes 0x12, 0x34.
std::span<uint8_t> PlainChunkSizeParser::Encode(uint16_t size, std::span<uint8_t> b) const {
  b[0] = static_cast<uint8_t>(size >> 8);
  b[1] = static_cast<uint8_t>(size);
  return b.first(2);
}

base::Result<uint16_t> PlainChunkSizeParser::Decode(std::span<const uint8_t> b) const {
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

// buffer_ is sized through the member, as the parameter is already moved from; size_decoder_ must
// therefore stay declared before buffer_.
ChunkStreamReader::ChunkStreamReader(std::shared_ptr<const ChunkSizeDecoder> size_decoder,
                                     std::shared_ptr<buf::BufferedReader> reader, uint32_t max_num_chunk)
    : size_decoder_(std::move(size_decoder)),
      reader_(std::move(reader)),
      buffer_(static_cast<size_t>(size_decoder_->SizeBytes())),
      max_num_chunk_(max_num_chunk) {}

asio::awaitable<buf::ReadResult> ChunkStreamReader::ReadMultiBuffer() {
  if (left_over_size_ == 0) {
    // The count stops at the limit, so it cannot wrap around.
    if (max_num_chunk_ > 0 && num_chunk_ >= max_num_chunk_) co_return buf::ReadResult{buf::MultiBuffer(), base::Eof()};
    // Counted before the prefix is read. With a limit of 1, the call after the first chunk ends
    // without touching the source.
    num_chunk_++;
    auto got = co_await buf::ReadFull(*reader_, buffer_);
    if (!got) co_return buf::ReadResult{buf::MultiBuffer(), std::move(got).error()};
    auto size = size_decoder_->Decode(buffer_);
    if (!size) co_return buf::ReadResult{buf::MultiBuffer(), std::move(size).error()};
    if (*size == 0) co_return buf::ReadResult{buf::MultiBuffer(), base::Eof()};
    left_over_size_ = *size;
  }
  buf::ReadResult r = co_await reader_->ReadAtMost(left_over_size_);
  if (!r.mb.IsEmpty()) {
    left_over_size_ -= r.mb.Len();
    // Data goes out without the error that came with it; the next call asks the source again.
    r.err.reset();
    co_return r;
  }
  buf::ReleaseMulti(r.mb);
  co_return buf::ReadResult{buf::MultiBuffer(), std::move(r.err)};
}

std::shared_ptr<ChunkStreamReader> NewChunkStreamReaderWithChunkCount(
    std::shared_ptr<const ChunkSizeDecoder> size_decoder, std::shared_ptr<buf::Reader> source, uint32_t max_num_chunk) {
  auto buffered = std::dynamic_pointer_cast<buf::BufferedReader>(source);
  if (!buffered) buffered = std::make_shared<buf::BufferedReader>(std::move(source));
  return std::make_shared<ChunkStreamReader>(std::move(size_decoder), std::move(buffered), max_num_chunk);
}

}  // namespace vorn::crypto
