// The account: sign-in with a password or an e-mailed code, registration, the requests that
// mail a code, the password reset and sign-out; the routing mode; and the gateway calls the
// user interface passes through the service.
#include "base/text.h"
#include "clientcore/shared/coord/coordinator.h"
#include "clientcore/shared/coord/eviction.h"
#include "clientcore/shared/gw/errors.h"
#include "clientcore/shared/gw/reasons.h"
#include "clientcore/shared/ipc/frame.h"

namespace tov::coord {

namespace {

// The one-key bodies of the code, forgot and reset requests.
struct emailBody {
  std::string email;
  static constexpr auto kFields = std::tuple{base::Field("email", &emailBody::email)};
};
// Unlike the e-mail and the code, which ResetPassword trims before filling this, new_password is
// sent exactly as typed, since spaces may belong to it.
struct resetBody {
  std::string email;
  std::string code;
  std::string new_password;
  static constexpr auto kFields =
      std::tuple{base::Field("email", &resetBody::email), base::Field("code", &resetBody::code),
                 base::Field("new_password", &resetBody::new_password)};
};
// The reply of the login-code request.
struct loginCodeReply {
  bool new_account = false;
  static constexpr auto kFields = std::tuple{base::Field("new_account", &loginCodeReply::new_account)};
};

// Returns an owned string, so a caller may assign the result back to the string it passed in, as
// LoginWithCodeInviteFull does with its e-mail and code.
std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }
// Invitations go out in one spelling: " ab12cd " becomes "AB12CD", and a blank one becomes "".
std::string InviteOf(std::string_view s) { return base::AsciiUpper(base::TrimSpace(s)); }

// The reason table's message for a code alone (the gateway's own reason text left aside).
std::string TableText(const std::string& code) {
  // No code means no text, which tells ResetPassword to fall back on the HTTP status.
  if (code.empty()) return "";
  // gw::Human is given a body with the code and an empty reason, so the table is its one source of
  // text. For "weak_password" the table's wording comes back even when the gateway sent a reason
  // of its own.
  return gw::Human(base::EncodeJson(gw::ErrorBody{code, ""}));
}

// The shared code for failures the user interface gets no special code for; the message is what
// tells them apart.
base::Error GatewayError(std::string msg) { return ipc::NewError("gateway_error", std::move(msg)); }

// The last resort when the error body yields no readable text. The status is kept in the message,
// so 418 can still be told from 409.
std::string Unfinished(int status) { return base::Sprintf("没能完成（%d）—— 过一会儿再试一次", status); }

}  // namespace

// Turns a sign-in or registration failure into a coded pipe error. An HTTP answer is judged first
// by status, then by its body, then by the bare status number; errors without an HTTP answer come
// last.
base::Error authError(const base::Error& err) {
  if (const gw::HTTPError* h = gw::AsHTTPError(err)) {
    // Decided before the body is read, so a gateway text sent with a 401 or 403 does not replace
    // this message.
    if (h->Code == 401 || h->Code == 403) return ipc::NewError("auth_required", "邮箱或密码不对");
    std::string human = gw::Human(h->Body);
    if (!human.empty()) return GatewayError(human);
    return GatewayError(Unfinished(h->Code));
  }
  // No domain could be reached, so there is neither status nor body to explain and the network is
  // named instead.
  if (gw::AsAllDomainsFailed(err)) return GatewayError("连不上服务器 —— 检查一下网络");
  return GatewayError(err.Text());
}

// The mapping for login-code requests: it names the failures particular to mailing a code and
// hands the rest to authError, so a 401 here still ends as "auth_required".
base::Error loginCodeError(const base::Error& err) {
  const gw::HTTPError* h = gw::AsHTTPError(err);
  if (h == nullptr) return authError(err);
  const std::string reason = gw::ReasonOf(h->Body);
  // Status or reason is enough by itself: a 404 with an empty body and a 400 carrying
  // "email_not_found" give the same error. It has its own code, so a caller can tell an
  // unregistered address from other failures without comparing texts.
  if (h->Code == 404 || reason == "email_not_found") return ipc::NewError("email_not_found", "这个邮箱还没注册");
  if (h->Code == 429) return GatewayError("发得太频繁了，过一会儿再试");
  // These checks must precede authError, which would describe a bare 502 with the generic text and
  // its number.
  if (h->Code == 502 || reason == "mail_failed") return GatewayError("邮件暂时发不出去，先用密码登录");
  if (reason == "bad_email") return GatewayError("邮箱格式不对");
  return authError(err);
}

// Tells which paths Gateway serves without a sign-in. The whole path must match, so
// "/v1/public/configx" is refused although it begins like a public one.
bool publicPath(std::string_view path) {
  // Cuts the query off before comparing: "/v1/public/config?lang=zh" becomes "/v1/public/config".
  // Without a '?' find returns npos and substr keeps the full path.
  path = path.substr(0, path.find('?'));
  return path == "/v1/public/summary" || path == "/v1/public/config";
}

// ---------------------------------------------------------------------------------------
// Sign-in and registration

boost::asio::awaitable<base::Result<ipc::AuthResult>> Coordinator::authWithFull(base::Context ctx, std::string email,
                                                                                std::string password, std::string code,
                                                                                std::string invite, bool reg) {
  // Common path of LoginFull and Register. A failed request returns before afterAuthWith, so the
  // stored session, the token and the status stay as they were.
  if (!d_.GW) co_return base::Fail(GatewayError("没有网关"));
  std::string token;
  std::optional<gw::DeviceFull> full;
  // Registration yields a token alone, so `full` stays empty and afterAuthWith goes on to fetch
  // the bundle.
  if (reg) {
    auto r = co_await gw::Register(d_.GW, ctx, email, password, code, invite, d_.DeviceID);
    if (!r) co_return base::Fail(authError(r.error()));
    token = std::move(*r);
  } else {
    // This branch sends no invitation, whatever the `invite` argument holds.
    std::string none;
    auto r = co_await gw::LoginEx(d_.GW, ctx, email, password, code, none, d_.DeviceID);
    if (!r) co_return base::Fail(authError(r.error()));
    token = std::move(r->Token);
    full = std::move(r->DeviceFull);
  }
  // Runs before the result is returned, so by the time the caller sees success the session and
  // token are in place. It needs just the fact that the account is full; the details go to the
  // caller below.
  co_await afterAuthWith(ctx, email, token, full.has_value());
  // A password sign-in never reports a new account.
  co_return ipc::AuthResult{false, toDeviceFull(full)};
}

boost::asio::awaitable<base::Result<ipc::AuthResult>> Coordinator::LoginFull(base::Context ctx, std::string email,
                                                                             std::string password) {
  // The e-mail is passed on untrimmed, and that same spelling is what afterAuthWith stores.
  auto r = co_await authWithFull(ctx, std::move(email), std::move(password), "", "", false);
  co_return r;
}

boost::asio::awaitable<base::Result<void>> Coordinator::Login(base::Context ctx, std::string email,
                                                              std::string password) {
  // Drops the device-full details; a caller that must ask which device should leave has to use
  // LoginFull.
  auto r = co_await LoginFull(ctx, std::move(email), std::move(password));
  if (!r) co_return base::Fail(r.error());
  co_return base::Ok();
}

boost::asio::awaitable<base::Result<void>> Coordinator::Register(base::Context ctx, std::string email,
                                                                 std::string password, std::string code,
                                                                 std::string invite) {
  // Code and invitation are normalised here; e-mail and password travel as given.
  auto r = co_await authWithFull(ctx, std::move(email), std::move(password), Trimmed(code), InviteOf(invite), true);
  if (!r) co_return base::Fail(r.error());
  co_return base::Ok();
}

boost::asio::awaitable<base::Result<ipc::AuthResult>> Coordinator::LoginWithCodeInviteFull(base::Context ctx,
                                                                                           std::string email,
                                                                                           std::string code,
                                                                                           std::string invite) {
  if (!d_.GW) co_return base::Fail(GatewayError("没有网关"));
  // Normalised before the request because the same string is also stored as the session's e-mail,
  // where it is compared with later sign-ins.
  email = Trimmed(email);
  code = Trimmed(code);
  invite = InviteOf(invite);
  // The code takes the password's place, but the request still carries a "password" key, with an
  // empty value.
  std::string no_password;
  auto r = co_await gw::LoginEx(d_.GW, ctx, email, no_password, code, invite, d_.DeviceID);
  if (!r) {
    const gw::HTTPError* h = gw::AsHTTPError(r.error());
    // Checked before authError, which would fold it into "gateway_error" and leave the user
    // interface unable to point at the invitation field by code.
    if (h != nullptr && gw::ReasonOf(h->Body) == "bad_invite") {
      std::string human = gw::Human(h->Body);
      co_return base::Fail(ipc::NewError("bad_invite", human.empty() ? "这个邀请码用不了" : human));
    }
    co_return base::Fail(authError(r.error()));
  }
  const bool full = r->DeviceFull.has_value();
  co_await afterAuthWith(ctx, email, r->Token, full);
  co_return ipc::AuthResult{r->NewAccount, toDeviceFull(r->DeviceFull)};
}

boost::asio::awaitable<base::Result<bool>> Coordinator::LoginWithCodeInvite(base::Context ctx, std::string email,
                                                                            std::string code, std::string invite) {
  // Keeps the new-account flag and drops the device-full details.
  auto r = co_await LoginWithCodeInviteFull(ctx, std::move(email), std::move(code), std::move(invite));
  if (!r) co_return base::Fail(r.error());
  co_return r->new_account;
}

boost::asio::awaitable<base::Result<void>> Coordinator::LoginWithCode(base::Context ctx, std::string email,
                                                                      std::string code) {
  // An empty invitation stands for none, and the new-account flag is dropped as well.
  auto r = co_await LoginWithCodeInvite(ctx, std::move(email), std::move(code), "");
  if (!r) co_return base::Fail(r.error());
  co_return base::Ok();
}

boost::asio::awaitable<void> Coordinator::afterAuthWith(base::Context ctx, std::string email, std::string token,
                                                        bool device_full) {
  if (d_.Store) {
    // Must be read before SaveSession overwrites it: it is the one clue to whose bundle the cache
    // holds. An empty value means nobody was signed in, and the cache is then kept.
    const std::string stored = d_.Store->Session().email;
    // Another account's servers must not be shown.
    if (!stored.empty() && !base::EqualFoldAscii(stored, email) && d_.Cache) d_.Cache->Clear();
    // A failed write is logged and does not undo the sign-in; the token set on the client below
    // still serves the running process.
    auto saved = d_.Store->SaveSession(coord::Session{token, email, std::nullopt});
    if (!saved) log(base::Sprintf("会话写盘失败：%v", saved.error()));
  }
  // The token has to be on the client before FetchBootstrap asks for this account's bundle.
  if (d_.GW) d_.GW->SetToken(token);
  clearEvicted();
  // Set before the bundle is fetched, so a failed fetch leaves the user signed in.
  setNow([](ipc::Status& s) { s.logged_in = true; });
  // With a full account the fetch waits until the user has chosen which device signs out.
  if (device_full) {
    log("登录成功，账号已经满了 —— 等界面问完「让哪台退出」再拉整包");
  } else if (d_.GW) {
    auto b = co_await gw::FetchBootstrap(d_.GW, ctx, d_.DeviceID);
    // A missing bundle does not fail the sign-in; after a sign-in with the same e-mail the cached
    // one stays in use.
    if (!b) {
      log(base::Sprintf("登录成功但整包没拉到：%v", b.error()));
    } else {
      saveBundle(*b);
    }
  }
  // Reached on each path above, with or without a new bundle.
  ensureCN();
}

// ---------------------------------------------------------------------------------------
// Codes, reset and sign-out

boost::asio::awaitable<base::Result<void>> Coordinator::RegisterCode(base::Context ctx, std::string email) {
  if (!d_.GW) co_return base::Fail(GatewayError("没有网关"));
  // `none` is passed where Gateway passes the device id, so this request carries no X-Device-Id.
  std::string method = "POST", path = "/v1/auth/register/code", none;
  std::string body = base::EncodeJson(emailBody{Trimmed(email)});
  auto r = co_await gw::Raw(d_.GW, ctx, method, path, body, none);
  if (!r) co_return base::Fail(authError(r.error()));
  co_return base::Ok();
}

boost::asio::awaitable<base::Result<bool>> Coordinator::LoginCode(base::Context ctx, std::string email) {
  if (!d_.GW) co_return base::Fail(GatewayError("没有网关"));
  std::string method = "POST", path = "/v1/auth/login/code", none;
  std::string body = base::EncodeJson(emailBody{Trimmed(email)});
  auto r = co_await gw::Raw(d_.GW, ctx, method, path, body, none);
  if (!r) co_return base::Fail(loginCodeError(r.error()));
  // The request has already succeeded here, so a reply that does not decode counts as "not a new
  // account" instead of an error.
  auto reply = base::DecodeJson<loginCodeReply>(*r, base::JsonMode::kTolerant);
  co_return reply ? reply->new_account : false;
}

boost::asio::awaitable<base::Result<void>> Coordinator::Forgot(base::Context ctx, std::string email) {
  if (!d_.GW) co_return base::Fail(GatewayError("没有网关"));
  std::string method = "POST", path = "/v1/auth/forgot", none;
  std::string body = base::EncodeJson(emailBody{Trimmed(email)});
  auto r = co_await gw::Raw(d_.GW, ctx, method, path, body, none);
  // No mapping by status: each failure becomes "gateway_error" with the error's own text.
  if (!r) co_return base::Fail(GatewayError(r.error().Text()));
  co_return base::Ok();
}

boost::asio::awaitable<base::Result<void>> Coordinator::ResetPassword(base::Context ctx, std::string email,
                                                                      std::string code, std::string new_password) {
  if (!d_.GW) co_return base::Fail(GatewayError("没有网关"));
  std::string method = "POST", path = "/v1/auth/reset", none;
  std::string body = base::EncodeJson(resetBody{Trimmed(email), Trimmed(code), new_password});
  auto r = co_await gw::Raw(d_.GW, ctx, method, path, body, none);
  // Success changes nothing locally: no session is stored and no token set, so the user still has
  // to sign in with the new password.
  if (r) co_return base::Ok();
  if (const gw::HTTPError* h = gw::AsHTTPError(r.error())) {
    // The table's text goes first, then a wording by status, then the raw error. A 400 with an
    // unknown code such as "nonsense" therefore reads as a wrong or expired code.
    std::string text = TableText(gw::ReasonOf(h->Body));
    if (!text.empty()) co_return base::Fail(GatewayError(text));
    if (h->Code == 400) co_return base::Fail(GatewayError("验证码不对或已过期，重新获取一个"));
    if (h->Code == 429) co_return base::Fail(GatewayError("试得太频繁了，等一会儿再试"));
  }
  co_return base::Fail(GatewayError(r.error().Text()));
}

boost::asio::awaitable<base::Result<void>> Coordinator::Logout() {
  // The tunnel goes down while the session still exists. The result is dropped so that a failed
  // disconnect cannot keep the user signed in.
  auto d = co_await Disconnect();
  (void)d;
  if (d_.Store) {
    auto r = d_.Store->SaveSession(coord::Session{});
    if (!r) log(base::Sprintf("清会话失败：%v", r.error()));
  }
  if (d_.GW) d_.GW->SetToken("");
  if (d_.Cache) d_.Cache->Clear();
  {
    // mu_ guards these two fields; the block ends before setNow is called.
    std::lock_guard lk(mu_);
    lastFail_.clear();
    evicted_.reset();
  }
  // Replaces the whole status, so nothing of the old account remains in it, then names the idle
  // state explicitly.
  setNow([](ipc::Status& s) {
    s = ipc::Status{};
    s.state = std::string(ipc::kStateIdle);
  });
  co_return base::Ok();
}

// ---------------------------------------------------------------------------------------
// Routing mode

boost::asio::awaitable<base::Result<void>> Coordinator::SetRouting(std::string mode, std::vector<std::string> apps) {
  // The match is exact and comes first, so "Global" is refused and the stored mode stays as it
  // was.
  if (mode != "apps" && mode != "smart" && mode != "global") {
    co_return base::Fail(ipc::NewError("bad_arg", base::Sprintf("不认识的加速模式 %q", mode)));
  }
  coord::Routing rec{mode, NormalizeApps(mode, apps, d_.SelfPaths)};
  if (!d_.Store) co_return base::Fail(ipc::NewError("internal", "存不下加速模式：没有存储"));
  // Saved before any reconnect: Connect is given no mode, so the new one has to be in the store by
  // then.
  auto saved = d_.Store->SaveRouting(rec);
  if (!saved) co_return base::Fail(ipc::NewError("internal", base::Sprintf("存不下加速模式：%v", saved.error())));
  std::string state, node;
  {
    // State and server id are copied under one lock so they belong together, and the lock is
    // released before the co_await below.
    std::lock_guard lk(mu_);
    state = st_.state;
    node = st_.node_id;
  }
  // A running or starting tunnel keeps its old mode until it is rebuilt, hence a manual reconnect
  // to the same server. If that fails the caller gets the error although the mode is already
  // saved.
  if (state == ipc::kStateConnected || state == ipc::kStateConnecting || state == ipc::kStateRecovering) {
    auto r = co_await Connect(node, true);
    co_return r;
  }
  co_return base::Ok();
}

// ---------------------------------------------------------------------------------------
// Pass-through

boost::asio::awaitable<base::Result<ipc::RawJson>> Coordinator::Gateway(base::Context ctx, std::string method,
                                                                        std::string path, ipc::RawJson body) {
  // Signed out, both conditions must hold: a POST to a public path is refused as well, and no
  // request is sent.
  if (!loggedIn() && !(method == "GET" && publicPath(path))) {
    co_return base::Fail(ipc::NewError("auth_required", "还没登录"));
  }
  std::shared_ptr<gw::Client> client = gwForUI();
  if (!client) co_return base::Fail(GatewayError("没有网关"));
  auto r = co_await gw::Raw(client, ctx, method, path, body.text, d_.DeviceID);
  if (!r) {
    const base::Error& err = r.error();
    // Order matters: an eviction and an expired session can both arrive as a 401, and the plain
    // status check below would report them as "auth_required".
    if (gw::EvictedOf(err).second) co_return base::Fail(ipc::NewError("device_evicted", "这台电脑已退出登录"));
    if (gw::SessionExpiredOf(err)) co_return base::Fail(ipc::NewError("device_evicted", "登录已失效"));
    if (const gw::HTTPError* h = gw::AsHTTPError(err)) {
      if (h->Code == 401 || h->Code == 403) co_return base::Fail(ipc::NewError("auth_required", "登录状态过期了"));
      std::string human = gw::Human(h->Body);
      co_return base::Fail(GatewayError(human.empty() ? Unfinished(h->Code) : human));
    }
    co_return base::Fail(GatewayError(err.Text()));
  }
  // Reached after a successful call, and finished before the reply goes back to the user
  // interface.
  if (method == "POST" && path == "/v1/dedicated/strict") co_await afterStrictToggle(ctx);
  // An empty body is not valid JSON, so an empty object takes its place.
  if (r->empty()) co_return ipc::RawJson{"{}"};
  co_return ipc::RawJson{std::move(*r)};
}

}  // namespace tov::coord
