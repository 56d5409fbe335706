/*
 * Runs both ends of the control pipe as coroutines. Listen parses the access list, creates the
 * listener and loops: an accepted stream goes to a clientTask in a task group, while a failed
 * accept either backs off or ends the loop. Leaving the loop closes the listener before the group,
 * so no new client arrives during the wind-down. Dial is a separate retry loop.
 */
#include "clientcore/shared/ipc/pipe.h"

#include <vector>

#include "base/task.h"
#include "base/text.h"

namespace asio = boost::asio;

namespace tov::ipc {

namespace {

// Serves one client; the stream is closed when the context ends and on the way out.
asio::awaitable<void> clientTask(base::Context ctx, std::shared_ptr<Server> server, base::ConnPtr stream) {
  base::DoneRegistration watcher = ctx.OnDone([stream](const base::Error&) { stream->Close(); });
  auto served = co_await server->Serve(ctx, stream);
  (void)served;
  watcher.Reset();
  stream->Close();
}

}  // namespace

bool TransientAcceptError(const base::Error& e) {
  return e.Is(std::errc::too_many_files_open) || e.Is(std::errc::too_many_files_open_in_system) ||
         e.Is(std::errc::connection_aborted) || e.Is(std::errc::no_buffer_space) || e.Is(std::errc::not_enough_memory);
}

asio::awaitable<base::Result<void>> Listen(base::Context ctx, std::shared_ptr<Server> server, std::string name,
                                           platform::win::PipeSettings settings) {
  if (name.empty()) name = std::string(kPipeName);
  auto access = platform::win::ParseSddl(kPipeSddl);
  if (!access) co_return base::Fail(base::Errorf("ipc: SDDL 解析失败: %w", access.error()));
  // Bound before settings is moved into Create; the reference is to the clock itself, so the move
  // leaves it valid.
  base::Clock& clock = settings.clock ? *settings.clock : base::SystemClock();
  const LogFunc& logf = server->Logf();
  auto listener = platform::win::PipeListener::Create(name, *access, std::move(settings), logf);
  if (!listener) co_return base::Fail(base::Errorf("ipc: 建管道失败: %w", listener.error()));

  auto clients = std::make_shared<base::TaskGroup>(ctx);
  std::optional<base::Error> stopped;
  while (!ctx.Done()) {
    auto c = co_await (*listener)->Accept(ctx);
    if (c) {
      // The task gets the group's context, not ctx, so closing the group can cancel it when a hard
      // accept error ends the loop while ctx is still live.
      clients->Spawn(clientTask(clients->ctx(), server, std::move(*c)));
      continue;
    }
    // An accept that failed because ctx ended must not land in stopped, or the caller would get it
    // instead of the context's error.
    if (ctx.Done()) break;
    if (!TransientAcceptError(c.error())) {
      stopped = c.error();
      break;
    }
    // Out of descriptors or memory for a moment: the pipe stays, new clients wait.
    if (logf)
      logf(base::Sprintf("⚠️ 管道接受连接失败：%v，%s 后再试", c.error(),
                         base::FormatDuration(kAcceptBackoff)));
    auto slept = co_await base::Sleep(ctx, kAcceptBackoff, clock);
    (void)slept;
  }
  (*listener)->Close();
  auto closed = co_await clients->Close(kClientsCloseBound, clock);
  if (!closed) {
    if (logf) logf(base::Sprintf("⚠️ 管道关闭时还有客户端没结束：%v", closed.error()));
    base::Linger(std::move(clients));
  }
  if (stopped) co_return base::Fail(*stopped);
  co_return base::Fail(ctx.Err().value_or(base::Cancelled()));
}

asio::awaitable<base::Result<base::ConnPtr>> Dial(base::Context ctx, std::string name, base::Duration timeout,
                                                  platform::win::PipeSettings settings, base::Clock* clock) {
  if (name.empty()) name = std::string(kPipeName);
  base::Clock& clk = clock ? *clock : base::SystemClock();
  const base::MonoTime deadline = clk.Now() + timeout;
  for (;;) {
    auto c = co_await platform::win::DialPipe(ctx, name, settings);
    if (c) co_return std::move(*c);
    if (!platform::win::PipeBusyOrMissing(c.error())) co_return base::Fail(c.error());
    // Tested after the attempt, with a strict comparison: for a 100 ms timeout, attempts fall near
    // 0, 30, 60, 90 and 120 ms, and the last one gives up.
    if (clk.Now() > deadline) co_return base::Fail(base::Errorf("连 %s 超时：%w", name, c.error()));
    auto slept = co_await base::Sleep(ctx, kDialRetry, clk);
    if (!slept) co_return base::Fail(slept.error());
  }
}

}  // namespace tov::ipc
