// The page of the browser dialer. It is served with "csrfToken" replaced by the dialer's
// token; its control connections go back to the host that served it.
#include "vorn-core/transport/internet/websocket/browser_dialer.h"

namespace vorn::internet::browser_dialer {

// The script keeps at most one idle control connection: `waiting` blocks a second, and `taken`
// makes each socket give its place back once, whether by a task, an error or a close. A task frees
// the place and opens the next connection at once; the one-second timer retries after failures.
// The first "ok" means an open remote socket for a WebSocket task, but only acceptance for the
// fetch tasks. A body task then takes one message as the body, where an empty one means no body,
// and sends a second "ok" or "fail" for the HTTP status.
const std::string_view kPage = R"PAGE(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Browser dialer</title>
</head>
<body>
<p>Keep this page open: connections are made through it.</p>
<script>
"use strict";
(() => {
  const token = "csrfToken";
  const control = (location.protocol === "https:" ? "wss://" : "ws://") + location.host +
                  "/websocket?token=" + encodeURIComponent(token);
  let waiting = 0;  // control connections that wait for a task

  // What a request takes from the task's HTTP extras.
  const requestInit = (extra, init) => {
    if (!extra) return init;
    if (extra.referrer) {
      try {
        const r = new URL(extra.referrer);
        init.referrer = r.pathname + r.search + r.hash;
        init.referrerPolicy = "unsafe-url";
      } catch (e) {}
    }
    if (extra.headers) init.headers = extra.headers;
    if (extra.cookies) init.credentials = "include";
    return init;
  };
  const withCookies = async (url, extra, run) => {
    const cookies = (extra && extra.cookies) || {};
    const path = new URL(url).pathname;
    for (const [k, v] of Object.entries(cookies)) document.cookie = `${k}=${v}; path=${path}`;
    try {
      return await run();
    } finally {
      for (const k of Object.keys(cookies)) {
        document.cookie = `${k}=; path=${path}; expires=Thu, 01 Jan 1970 00:00:00 GMT`;
      }
    }
  };

  const webSocketTask = (ctrl, task) => {
    const protocol = task.extra && task.extra.protocol;
    let remote;
    try {
      remote = protocol ? new WebSocket(task.url, protocol) : new WebSocket(task.url);
    } catch (e) {
      ctrl.send("fail");
      ctrl.close();
      return;
    }
    remote.binaryType = "arraybuffer";
    let opened = false;
    remote.onopen = () => {
      opened = true;
      ctrl.send("ok");
      ctrl.onmessage = (ev) => remote.send(ev.data);
      remote.onmessage = (ev) => ctrl.send(ev.data);
    };
    remote.onerror = () => {
      if (!opened) {
        ctrl.send("fail");
        ctrl.close();
      }
    };
    remote.onclose = () => ctrl.close();
    ctrl.onclose = () => remote.close();
  };

  const downloadTask = (ctrl, task) => {
    ctrl.send("ok");
    const abort = new AbortController();
    ctrl.onclose = () => abort.abort();
    withCookies(task.url, task.extra, async () => {
      const res = await fetch(task.url, requestInit(task.extra, {method: "GET", signal: abort.signal}));
      const reader = res.body.getReader();
      for (;;) {
        const {done, value} = await reader.read();
        if (done) break;
        ctrl.send(value);
      }
    }).catch(() => {}).finally(() => ctrl.close());
  };

  const bodyTask = (ctrl, task) => {
    ctrl.send("ok");
    ctrl.onmessage = (ev) => {
      ctrl.onmessage = null;
      const body = ev.data.byteLength > 0 ? ev.data : undefined;
      withCookies(task.url, task.extra, async () => {
        const res = await fetch(task.url, requestInit(task.extra, {method: task.method, body}));
        return res.ok;
      }).then((ok) => ctrl.send(ok ? "ok" : "fail"), () => ctrl.send("fail")).finally(() => ctrl.close());
    };
  };

  const open = () => {
    if (waiting > 0) return;
    waiting++;
    const ctrl = new WebSocket(control);
    ctrl.binaryType = "arraybuffer";
    let taken = false;
    const done = () => {
      if (!taken) {
        taken = true;
        waiting--;
      }
    };
    ctrl.onclose = done;
    ctrl.onerror = done;
    ctrl.onmessage = (ev) => {
      done();
      ctrl.onclose = null;
      ctrl.onerror = null;
      setTimeout(open, 0);
      let task;
      try {
        task = JSON.parse(ev.data);
      } catch (e) {
        ctrl.close();
        return;
      }
      if (task.method === "WS") {
        webSocketTask(ctrl, task);
      } else if (task.method === "GET" && task.streamResponse) {
        downloadTask(ctrl, task);
      } else if (!task.streamResponse) {
        bodyTask(ctrl, task);
      } else {
        ctrl.close();
      }
    };
  };
  setInterval(open, 1000);
  open();
})();
</script>
</body>
</html>
)PAGE";

}  // namespace vorn::internet::browser_dialer
