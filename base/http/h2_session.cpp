/*
 * Keeps one nghttp2 session and moves bytes through memory only, so the caller does the actual
 * reading and writing. Open must succeed before the other methods, which hand `session` straight
 * to nghttp2. Receive runs the side's callbacks and may queue replies such as a SETTINGS
 * acknowledgement; these leave only with the next Drain.
 */
#include "base/http/h2_session.h"

namespace base::http {

namespace {

Error SessionError(ssize_t code) {
  return Error::New(std::string("http2: ") + nghttp2_strerror(static_cast<int>(code)));
}

Error Closed() { return Error::New("http2: connection closed"); }

}  // namespace

H2Session::~H2Session() {
  if (session) nghttp2_session_del(session);
}

Result<void> H2Session::Open(const Options& o, void* user_data) {
  nghttp2_session_callbacks* cbs = nullptr;
  if (int rv = nghttp2_session_callbacks_new(&cbs); rv != 0) {
    return Fail(std::string("http2: cannot start session: ") + nghttp2_strerror(rv));
  }
  const Callbacks& c = o.callbacks;
  if (c.on_begin_headers) nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, c.on_begin_headers);
  if (c.on_header) nghttp2_session_callbacks_set_on_header_callback(cbs, c.on_header);
  if (c.on_frame_recv) nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, c.on_frame_recv);
  if (c.on_data_chunk_recv) nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, c.on_data_chunk_recv);
  if (c.on_stream_close) nghttp2_session_callbacks_set_on_stream_close_callback(cbs, c.on_stream_close);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // By default nghttp2 reopens the window as data arrives, so a slow reader would not hold the
  // peer back.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  const int rv = o.side == Side::kClient ? nghttp2_session_client_new2(&session, cbs, user_data, opt)
                                         : nghttp2_session_server_new2(&session, cbs, user_data, opt);
  // nghttp2 has copied the options and callbacks by now, so both are freed whether or not the
  // session was made.
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    session = nullptr;
    return Fail(std::string("http2: cannot start session: ") + nghttp2_strerror(rv));
  }
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, o.settings.data(), o.settings.size());
  // Stream 0 means the whole connection, whose window SETTINGS cannot change. It starts at 65535,
  // so asking for 1048576 queues a WINDOW_UPDATE of 983041.
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, o.connection_window);
  return Ok();
}

Result<void> H2Session::Receive(std::span<const uint8_t> data) {
  std::lock_guard lk(mu);
  if (dead) return Fail(Closed());
  // A callback must not call Receive, Drain or Over: `mu` is not recursive.
  const ssize_t rv = nghttp2_session_mem_recv(session, data.data(), data.size());
  if (rv < 0) return Fail(SessionError(rv));
  return Ok();
}

Result<std::string> H2Session::Drain() {
  std::lock_guard lk(mu);
  if (dead) return Fail(Closed());
  std::string out;
  for (;;) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session, &data);
    if (n < 0) return Fail(SessionError(n));
    if (n == 0) break;
    // Copied at once, because `data` is valid only until the next nghttp2_session_mem_send.
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  return out;
}

bool H2Session::Over() {
  std::lock_guard lk(mu);
  return !nghttp2_session_want_read(session) && !nghttp2_session_want_write(session);
}

std::vector<nghttp2_nv> H2HeaderList(std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [n, v] : fields) {
    // Without no-copy flags, nghttp2 copies the strings on submit.
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(),
                             v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  return nva;
}

}  // namespace base::http
