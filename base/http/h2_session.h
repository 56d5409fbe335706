// One nghttp2 session over a byte stream, for the HTTP client's connections and for the
// servers' alike: the session made with its side's callbacks and settings, the bytes that go
// in and out of it, and its end. The side keeps its streams, its callbacks and the tasks
// that move the bytes; it extends this with its own state.
//
// nghttp2 is not thread-safe: the session and everything its callbacks touch are guarded by
// `mu`, held around every call into the session. Receive, Drain and Over take it
// themselves, and the side's callbacks run inside them with it held.
#pragma once

#include <nghttp2/nghttp2.h>

#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/conn.h"
#include "base/error.h"

namespace base::http {

class H2Session {
 public:
  enum class Side { kClient, kServer };
  struct Callbacks {
    nghttp2_on_begin_headers_callback on_begin_headers = nullptr;
    nghttp2_on_header_callback on_header = nullptr;
    nghttp2_on_frame_recv_callback on_frame_recv = nullptr;
    nghttp2_on_data_chunk_recv_callback on_data_chunk_recv = nullptr;
    nghttp2_on_stream_close_callback on_stream_close = nullptr;
  };
  struct Options {
    Side side = Side::kClient;
    Callbacks callbacks;
    // The SETTINGS the session opens with.
    std::vector<nghttp2_settings_entry> settings;
    // The receive window of the whole connection.
    int32_t connection_window = 0;
  };

  H2Session() = default;
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Makes the session; its callbacks get `user_data`. Flow control is left to the side: no
  // WINDOW_UPDATE goes out until it consumes what its readers took.
  Result<void> Open(const Options& options, void* user_data);

  // Bytes from the connection. Fails on a protocol error, and once `dead`.
  Result<void> Receive(std::span<const uint8_t> data);
  // Everything the session has to send now. Fails when the session cannot make its frames,
  // and once `dead`.
  Result<std::string> Drain();
  // True when the session wants neither to read nor to write: it is over.
  bool Over();

  std::mutex mu;
  nghttp2_session* session = nullptr;  // under `mu`
  bool dead = false;                   // under `mu`: the side ended the session
  ConnPtr conn;
};

// Header fields as nghttp2 takes them: pointers into `fields`, which must outlive the list.
std::vector<nghttp2_nv> H2HeaderList(std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace base::http
