// The fuzz build compiles Vision and the VLESS wire format without the direct copy of raw
// connections (it looks through every transport's connection type): the targets never take
// it, so it is left here as no raw connection.
#include "vorn-core/proxy/direct_copy.h"

namespace vorn::proxy {

RawConn UnwrapRawConn(const base::ConnPtr&) { return {}; }

boost::asio::awaitable<base::Result<void>> CopyRawConnIfExist(base::Context, base::ConnPtr, base::ConnPtr,
                                                              std::shared_ptr<buf::Writer>,
                                                              std::shared_ptr<signal::ActivityUpdater>,
                                                              std::shared_ptr<signal::ActivityUpdater>) {
  co_return base::Fail("no direct copy in the fuzz build");
}

}  // namespace vorn::proxy
