/*
 * Pumps lists from a Reader to a Writer and lets handlers watch each non-empty list on its way.
 * Options only append handlers to a copyHandler, and CopyWith then runs them in the order they
 * were added. Failures are wrapped with a mark that names the side, which IsWriteError reads back.
 */
#include "vorn-core/common/buf/copy.h"

#include "vorn-core/common/buf/readers.h"

namespace vorn::buf {

namespace asio = boost::asio;

namespace {

// Marks the record Copy made around a failure; which side failed.
struct CopyFailure {
  bool write;
};

const CopyFailure* OwnMark(const base::Error& e) {
  const CopyFailure* p = e.As<CopyFailure>();
  if (!p) return nullptr;
  // As finds the nearest mark in the chain; it belongs to `e` itself only when no cause
  // carries that same mark.
  for (const base::Error& c : e.Causes()) {
    // Compared by address, so it is the same record and not just an equal one: for a wrapper
    // around a WriteError both lookups end at the inner record, and the wrapper does not count as
    // marked.
    if (c.As<CopyFailure>() == p) return nullptr;
  }
  return p;
}

}  // namespace

CopyOption UpdateActivity(std::shared_ptr<signal::ActivityUpdater> timer) {
  return [timer = std::move(timer)](copyHandler& h) {
    h.onData.push_back([timer](const MultiBuffer&) { timer->Update(); });
  };
}

// The handler keeps the raw pointer, so the counter must outlive the copy.
CopyOption CountSize(SizeCounter* counter) {
  return [counter](copyHandler& h) {
    h.onData.push_back([counter](const MultiBuffer& mb) { counter->Size += mb.Len(); });
  };
}

CopyOption AddToStatCounter(std::shared_ptr<stats::Counter> counter) {
  return [counter = std::move(counter)](copyHandler& h) {
    h.onData.push_back([counter](const MultiBuffer& mb) {
      if (counter) counter->Add(mb.Len());
    });
  };
}

base::Error ReadError(const base::Error& e) { return e.WrapWithText(e.Text()).WithPayload(CopyFailure{false}); }
base::Error WriteError(const base::Error& e) { return e.WrapWithText(e.Text()).WithPayload(CopyFailure{true}); }

bool IsWriteError(const base::Error& err) {
  const CopyFailure* m = OwnMark(err);
  return m && m->write;
}

bool IsWriteError(const std::optional<base::Error>& err) { return err && IsWriteError(*err); }

asio::awaitable<base::Result<void>> CopyWith(Reader& reader, Writer& writer, copyHandler handler) {
  for (;;) {
    ReadResult r = co_await reader.ReadMultiBuffer();
    if (!r.mb.IsEmpty()) {
      // Handlers run before the write because the list is moved into the writer next; bytes of a
      // write that then fails have therefore been counted already.
      for (auto& h : handler.onData) h(r.mb);
      auto w = co_await writer.WriteMultiBuffer(std::move(r.mb));
      if (!w) {
        if (base::IsEof(w.error())) co_return base::Ok();
        co_return base::Fail(WriteError(w.error()));
      }
    } else {
      ReleaseMulti(r.mb);
    }
    // Checked after the write, so bytes that arrive together with an error or the end of the
    // stream are still delivered.
    if (r.err) {
      if (base::IsEof(*r.err)) co_return base::Ok();
      co_return base::Fail(ReadError(*r.err));
    }
  }
}

asio::awaitable<base::Result<void>> CopyOnceTimeout(Reader& reader, Writer& writer, base::Duration timeout) {
  auto* tr = dynamic_cast<TimeoutReader*>(&reader);
  if (!tr) co_return base::Fail(ErrNotTimeoutReader());
  ReadResult r = co_await tr->ReadMultiBufferTimeout(timeout);
  if (r.err) {
    ReleaseMulti(r.mb);
    co_return base::Fail(std::move(*r.err));
  }
  auto w = co_await writer.WriteMultiBuffer(std::move(r.mb));
  co_return w;
}

}  // namespace vorn::buf
