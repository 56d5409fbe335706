/*
 * Forwards both calls to the shared routines of the proxy package without adding any decision of
 * its own.
 */
#include "vorn-core/proxy/freedom/direct_copy.h"

#include "vorn-core/proxy/direct_copy.h"

namespace vorn::freedom {

bool IsRAWTransportWithoutSecurity(const base::ConnPtr& conn) { return proxy::IsRAWTransportWithoutSecurity(conn); }

boost::asio::awaitable<base::Result<void>> CopyRawConnIfExist(base::Context ctx, base::ConnPtr reader_conn,
                                                              base::ConnPtr writer_conn,
                                                              std::shared_ptr<buf::Writer> writer,
                                                              std::shared_ptr<signal::ActivityTimer> timer,
                                                              std::shared_ptr<signal::ActivityTimer> inbound_timer) {
  // The shared routine takes the timers as ActivityUpdater pointers. The converted pointers are
  // locals of this coroutine, so they stay alive in its frame until the awaited copy has ended.
  std::shared_ptr<signal::ActivityUpdater> t = timer;
  std::shared_ptr<signal::ActivityUpdater> it = inbound_timer;
  auto r = co_await proxy::CopyRawConnIfExist(ctx, reader_conn, writer_conn, writer, t, it);
  co_return r;
}

}  // namespace vorn::freedom
