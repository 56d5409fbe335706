// A reader of length-prefixed chunks: each chunk is a size prefix and that many data bytes;
// a size of 0 ends the stream. Each read hands out bytes of one chunk only, in as many
// pieces as the source delivers them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "vorn-core/common/buf/buffered_reader.h"
#include "vorn-core/common/buf/reader.h"

namespace vorn::crypto {

class ChunkSizeDecoder {
 public:
  virtual ~ChunkSizeDecoder() = default;
  // The size held in the first SizeBytes() bytes of `b`.
  virtual base::Result<uint16_t> Decode(std::span<const uint8_t> b) const = 0;
  virtual int32_t SizeBytes() const = 0;
};

// Sizes as 2 bytes, big-endian.
class PlainChunkSizeParser final : public ChunkSizeDecoder {
 public:
  int32_t SizeBytes() const override { return 2; }
  // Writes the size into the first two bytes of `b` and returns them.
  std::span<uint8_t> Encode(uint16_t size, std::span<uint8_t> b) const;
  base::Result<uint16_t> Decode(std::span<const uint8_t> b) const override;
};

class ChunkStreamReader final : public buf::Reader {
 public:
  // `max_num_chunk` 0 means no limit.
  ChunkStreamReader(std::shared_ptr<const ChunkSizeDecoder> size_decoder, std::shared_ptr<buf::BufferedReader> reader,
                    uint32_t max_num_chunk);

  // Data of the current chunk, or of the next one when the current one is spent. The end of
  // stream after max_num_chunk chunks and at a size of 0; the source's errors unchanged.
  boost::asio::awaitable<buf::ReadResult> ReadMultiBuffer() override;

 private:
  std::shared_ptr<const ChunkSizeDecoder> size_decoder_;
  std::shared_ptr<buf::BufferedReader> reader_;
  std::vector<uint8_t> buffer_;
  int32_t left_over_size_ = 0;
  uint32_t max_num_chunk_ = 0;
  uint32_t num_chunk_ = 0;
};

// A chunk reader over `source`: used as it is when it is a BufferedReader (so what follows
// the last chunk stays there for its next reader), otherwise wrapped in a new one.
std::shared_ptr<ChunkStreamReader> NewChunkStreamReaderWithChunkCount(
    std::shared_ptr<const ChunkSizeDecoder> size_decoder, std::shared_ptr<buf::Reader> source, uint32_t max_num_chunk);

}  // namespace vorn::crypto
