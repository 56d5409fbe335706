// Both ends of a pipe (the dialled one and the accepted one) through the Conn conformance
// suite, on real Unix sockets in a directory of the test's own.
#include <gtest/gtest.h>

#include "base/task.h"
#include "base/testing/conn_conformance.h"
#include "base/testing/testing.h"
#include "platform/win/pipe/pipe.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace platform::win {
namespace {

struct Served {
  base::testkit::TempDir dir;
  std::unique_ptr<PipeListener> listener;
};

asio::awaitable<base::Result<base::testkit::ConnPair>> MakePipePair(bool dialled_under_test) {
  auto served = std::make_shared<Served>();
  PipeSettings settings;
  settings.run_dir = (served->dir / "run").string();
  BASE_CO_ASSIGN_OR_RETURN(PipeAccess access, ParseSddl("D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;IU)"));
  BASE_CO_ASSIGN_OR_RETURN(served->listener, PipeListener::Create("conformance", access, settings));
  const base::Context bg;
  auto accept = base::Spawn(served->listener->Accept(bg));
  std::string name = "conformance";
  auto dialled = co_await DialPipe(bg, name, settings);
  if (!dialled) served->listener->Close();
  auto accepted = co_await accept.Wait(bg);
  BASE_CO_ASSIGN_OR_RETURN(base::ConnPtr client, std::move(dialled));
  BASE_CO_ASSIGN_OR_RETURN(base::Result<base::ConnPtr> server, std::move(accepted));
  if (!server) co_return base::Fail(server.error());
  if (dialled_under_test) co_return base::testkit::ConnPair{client, *server, served};
  co_return base::testkit::ConnPair{*server, client, served};
}

asio::awaitable<base::Result<base::testkit::ConnPair>> DialledPair() {
  auto p = co_await MakePipePair(true);
  co_return p;
}

asio::awaitable<base::Result<base::testkit::ConnPair>> AcceptedPair() {
  auto p = co_await MakePipePair(false);
  co_return p;
}

// After Close a pipe stream answers every read and write with end of stream.
const base::testkit::ConnCaseOptions kPipeOptions{.closed_writes_end_of_stream = true};
TOV_CONN_CONFORMANCE(Pipe, base::testkit::ConnCase{"dialled", DialledPair, kPipeOptions},
                     base::testkit::ConnCase{"accepted", AcceptedPair, kPipeOptions});

}  // namespace
}  // namespace platform::win
