/*
 * Turns a configuration into one of two response objects and ends sessions with it. For each
 * session, Process labels the outbound record, lets the response write to the downlink, waits if
 * bytes were reported, and then interrupts the downlink. Process changes no field of the handler,
 * and it leaves the request side of the link untouched.
 */
#include "vorn-core/proxy/blackhole/blackhole.h"

#include "base/context.h"
#include "vorn-core/common/buf/buffer.h"
#include "vorn-core/common/common.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/registry.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/common/session/session.h"

namespace vorn::blackhole {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<int32_t> NoneResponse::WriteTo(buf::Writer&) const { co_return 0; }

asio::awaitable<int32_t> HTTPResponse::WriteTo(buf::Writer& writer) const {
  auto b = buf::New();
  (void)b.WriteString(kHTTPResponse);
  buf::MultiBuffer mb;
  mb.push_back(std::move(b));
  (void)co_await writer.WriteMultiBuffer(std::move(mb));
  // The full length is reported whatever the write returned, so a failed write still leads to the
  // pause in Process.
  co_return static_cast<int32_t>(kHTTPResponse.size());
}

base::Result<std::shared_ptr<const ResponseConfig>> GetInternalResponse(const proxy::blackhole::Config* config) {
  if (config == nullptr || !config->has_response()) return std::make_shared<const NoneResponse>();
  auto msg = serial::GetInstance(config->response());
  if (!msg) return base::Fail(msg.error());
  // The decoded message's class decides, not its type string. A message that decodes but is
  // neither kind, such as a blackhole Config, falls through to the error below.
  if (dynamic_cast<const proxy::blackhole::HTTPResponse*>(msg->get())) return std::make_shared<const HTTPResponse>();
  if (dynamic_cast<const proxy::blackhole::NoneResponse*>(msg->get())) return std::make_shared<const NoneResponse>();
  return base::Fail(errors::New("not a blackhole response: ", config->response().type()));
}

base::Result<std::shared_ptr<Handler>> Handler::New(const proxy::blackhole::Config& config, base::Clock& clock) {
  auto response = GetInternalResponse(&config);
  if (!response) return base::Fail(response.error());
  return std::make_shared<Handler>(std::move(*response), clock);
}

asio::awaitable<base::Result<void>> Handler::Process(base::Context ctx, transport::Link link,
                                                     std::shared_ptr<internet::Dialer>) {
  auto outbounds = session::OutboundsFromContext(ctx);
  if (!outbounds.empty() && outbounds.back()) outbounds.back()->Name = "blackhole";
  // NoneResponse gives 0, so the downlink breaks at once; HTTPResponse gives 97 and takes the
  // branch with the one-second pause.
  const int32_t n = co_await response_->WriteTo(*link.Writer);
  if (n > 0) {
    // The pause lets the inbound side take the answer before the downlink breaks; the
    // session's end does not cut it short.
    const base::Context bg;
    (void)co_await base::Sleep(bg, 1s, clock_);
  }
  (void)common::Interrupt(link.Writer);
  co_return base::Ok();
}

base::Result<void> RegisterAll() {
  return common::RegisterConfig<proxy::blackhole::Config>(
      [](const base::Context&, const proxy::blackhole::Config& c) -> base::Result<std::shared_ptr<Handler>> {
        return Handler::New(c);
      });
}

}  // namespace vorn::blackhole
