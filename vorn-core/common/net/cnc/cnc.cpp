/*
 * Builds a connection from options that plug in a reader, a writer and a close hook, then forwards
 * reads and writes to them. Byte reads and buffer reads draw on the same buffered reader, so both
 * consume one stream. Closing sets the done signal, which later writes check before they touch the
 * writer.
 */
#include "vorn-core/common/net/cnc/cnc.h"

#include "vorn-core/common/buf/multi_buffer.h"

namespace vorn::cnc {

namespace asio = boost::asio;

ConnectionOption ConnectionInputMulti(std::shared_ptr<buf::Writer> writer) {
  return [writer = std::move(writer)](Connection& c) { c.writer = writer; };
}

ConnectionOption ConnectionOutputMulti(std::shared_ptr<buf::Reader> reader) {
  return [reader = std::move(reader)](Connection& c) { c.reader = std::make_shared<buf::BufferedReader>(reader); };
}

ConnectionOption ConnectionOutputMultiUDP(std::shared_ptr<buf::Reader> reader) {
  return [reader = std::move(reader)](Connection& c) {
    c.reader = std::make_shared<buf::BufferedReader>(reader, buf::SplitFirstBytes);
  };
}

ConnectionOption ConnectionOnClose(std::shared_ptr<common::Closable> closer) {
  return [closer = std::move(closer)](Connection& c) { c.onClose = closer; };
}

Connection::Connection() : done(done::New()), local{"tcp", "", 0}, remote{"tcp", "", 0} {}

std::shared_ptr<Connection> NewConnection(const std::vector<ConnectionOption>& options) {
  auto c = std::make_shared<Connection>();
  // When two options set the same field, the later one wins.
  for (const auto& o : options) o(*c);
  return c;
}

asio::awaitable<base::Result<size_t>> Connection::Read(const base::Context&, std::span<uint8_t> dst) {
  // With no room in `dst` a read could only give 0, which the loop below would take for an empty
  // list and retry.
  if (dst.empty()) co_return size_t{0};
  if (!reader) co_return base::Fail(base::Eof());  // made without an output
  // A list without bytes gives 0 without an error; a stream read waits for at least one.
  constexpr int kMaxEmptyReads = 64;
  for (int i = 0; i < kMaxEmptyReads; i++) {
    auto r = co_await reader->Read(dst);
    if (!r || *r > 0) co_return r;
  }
  co_return base::Fail("multiple reads returned no data and no error");
}

asio::awaitable<buf::ReadResult> Connection::ReadMultiBuffer() {
  if (!reader) co_return buf::ReadResult{buf::MultiBuffer(), base::Eof()};
  buf::ReadResult r = co_await reader->ReadMultiBuffer();
  co_return r;
}

asio::awaitable<base::Result<void>> Connection::Write(const base::Context&, std::span<const uint8_t> data) {
  if (done->Done() || !writer) co_return base::Fail(base::ClosedPipe());
  buf::MultiBuffer mb;
  // Reserves one entry more than the full buffers, for a partly filled last one; 0 bytes still
  // reserve one.
  mb.reserve(data.size() / buf::Size + 1);
  buf::MergeBytes(mb, data);
  auto r = co_await writer->WriteMultiBuffer(std::move(mb));
  co_return r;
}

asio::awaitable<base::Result<void>> Connection::WriteMultiBuffer(buf::MultiBuffer mb) {
  if (done->Done() || !writer) {
    // The buffers belong to this call and are not passed on to a writer here, so they are released
    // before failing.
    buf::ReleaseMulti(mb);
    co_return base::Fail(base::ClosedPipe());
  }
  auto r = co_await writer->WriteMultiBuffer(std::move(mb));
  co_return r;
}

base::Result<void> Connection::CloseWithResult() {
  // A connection closes once; later calls (and the done signal's own second close) are
  // harmless no-ops, so the close hook never runs twice.
  if (closed_.exchange(true)) return base::Ok();
  (void)done->Close();
  // Ends a read that is still waiting; the done signal is already closed by now, so new writes are
  // refused before the writer itself is closed.
  if (reader) reader->Interrupt();
  (void)common::Close(writer);
  if (onClose) return onClose->Close();
  return base::Ok();
}

void Connection::Close() { (void)CloseWithResult(); }

}  // namespace vorn::cnc
