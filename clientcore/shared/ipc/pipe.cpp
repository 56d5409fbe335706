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

asio::awaitable<void> waitAll(std::vector<base::Task<void>> tasks) {
  const base::Context bg;
  for (auto& t : tasks) {
    auto r = co_await t.Wait(bg);
    (void)r;
  }
}

}  // namespace

asio::awaitable<base::Result<void>> Listen(base::Context ctx, std::shared_ptr<Server> server, std::string name,
                                           platform::win::PipeSettings settings) {
  if (name.empty()) name = std::string(kPipeName);
  auto access = platform::win::ParseSddl(kPipeSddl);
  if (!access) co_return base::Fail(base::Errorf("ipc: SDDL 解析失败: %w", access.error()));
  auto listener = platform::win::PipeListener::Create(name, *access, std::move(settings), server->Logf());
  if (!listener) co_return base::Fail(base::Errorf("ipc: 建管道失败: %w", listener.error()));

  std::vector<base::Task<void>> clients;
  std::optional<base::Error> stopped;
  while (!ctx.Done()) {
    auto c = co_await (*listener)->Accept(ctx);
    if (!c) {
      if (!ctx.Done()) stopped = c.error();
      break;
    }
    std::erase_if(clients, [](const base::Task<void>& t) { return t.Done(); });
    clients.push_back(base::Spawn(clientTask(ctx, server, std::move(*c))));
  }
  (*listener)->Close();
  co_await waitAll(std::move(clients));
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
    if (clk.Now() > deadline) co_return base::Fail(base::Errorf("连 %s 超时：%w", name, c.error()));
    auto slept = co_await base::Sleep(ctx, kDialRetry, clk);
    if (!slept) co_return base::Fail(slept.error());
  }
}

}  // namespace tov::ipc
