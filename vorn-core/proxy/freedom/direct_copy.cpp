#include "vorn-core/proxy/freedom/direct_copy.h"

#include "vorn-core/common/buf/copy.h"
#include "vorn-core/common/buf/readers.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/transport/internet/stat/stat.h"

namespace vorn::freedom {

bool IsRAWTransportWithoutSecurity(const base::ConnPtr& conn) {
  auto u = stat::TryUnwrapStatsConn(conn);
  return u.conn && buf::RawHandle(*u.conn) >= 0;
}

boost::asio::awaitable<base::Result<void>> CopyRawConnIfExist(base::Context ctx, base::ConnPtr reader_conn,
                                                              base::ConnPtr, std::shared_ptr<buf::Writer> writer,
                                                              std::shared_ptr<signal::ActivityTimer> timer,
                                                              std::shared_ptr<signal::ActivityTimer>) {
  // A buffer reader on the connection reads the plain socket itself (and counts into the
  // counting wrapper's read counter when there is one).
  std::shared_ptr<buf::Reader> reader = buf::NewReader(reader_conn, ctx);
  errors::LogDebug(ctx, "CopyRawConn (maybe) readv");
  auto activity = buf::UpdateActivity(timer);
  auto r = co_await buf::Copy(*reader, *writer, activity);
  if (!r) co_return base::Fail(errors::New("failed to process response").Base(r.error()));
  co_return base::Ok();
}

}  // namespace vorn::freedom
