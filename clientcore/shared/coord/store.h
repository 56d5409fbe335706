// The data directory and the three small JSON records the coordinator keeps there.
//
// The directory holds the bearer token, so only the system account and the administrators
// may open it: OpenStore creates it with that protected access list, or puts the list back
// on an existing directory, and refuses to go on when it cannot. Other components keep their
// own files in the same directory and take its path from here.
//
// Every read and write of prefs.json, routing.json and session.json happens under the
// store's lock, a leaf lock (nothing else is taken while it is held). Writes go to a ".tmp"
// sibling (0600) that is moved over the file, so a reader sees the old record or the new,
// never a mix. A missing, damaged or half-written file reads as the empty record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "clientcore/shared/ipc/records.h"
#include "platform/win/acl/acl.h"

namespace tov::coord {

// The data directory's access list: protected, full access for the system account and the
// administrators, inherited by everything inside.
inline constexpr std::string_view kDataDirSddl = "D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)";

// prefs.json: the user's preferences.
struct Prefs {
  bool auto_connect = false;                     // "auto_connect", always written
  std::string node_id;                           // "node_id": the server chosen last
  std::map<std::string, std::string> last_good;  // "last_good": server id to the protocol that last worked
  bool protect_on = false;                       // "protect_on": the protection switch
  bool protect_set = false;                      // "protect_set": the user has chosen
  std::string protect_mode;                      // "protect_mode": "vpn" or "always"
  std::vector<std::string> protect_allow;        // "protect_allow": sites let through, in order added
  bool operator==(const Prefs&) const = default;

  static constexpr auto kFields = std::tuple{
      base::Field("auto_connect", &Prefs::auto_connect),
      base::Field("node_id", &Prefs::node_id, base::kOmitEmpty),
      base::Field("last_good", &Prefs::last_good, base::kOmitEmpty),
      base::Field("protect_on", &Prefs::protect_on, base::kOmitEmpty),
      base::Field("protect_set", &Prefs::protect_set, base::kOmitEmpty),
      base::Field("protect_mode", &Prefs::protect_mode, base::kOmitEmpty),
      base::Field("protect_allow", &Prefs::protect_allow, base::kOmitEmpty),
  };
};

// routing.json: the routing mode ("smart", "global" or "apps") and the applications of
// "apps" mode.
struct Routing {
  std::string mode;               // "mode", always written
  std::vector<std::string> apps;  // "apps"
  bool operator==(const Routing&) const = default;

  static constexpr auto kFields = std::tuple{
      base::Field("mode", &Routing::mode),
      base::Field("apps", &Routing::apps, base::kOmitEmpty),
  };
};

// session.json: the signed-in session and an eviction of this device held until the user
// has seen it.
struct Session {
  std::string token;                    // "token", always written: the bearer token
  std::string email;                    // "email", always written
  std::optional<ipc::Evicted> evicted;  // "evicted"
  bool operator==(const Session&) const = default;

  static constexpr auto kFields = std::tuple{
      base::Field("token", &Session::token),
      base::Field("email", &Session::email),
      base::Field("evicted", &Session::evicted, base::kOmitEmpty),
  };
};

// The folder "TovNet" in the machine's ProgramData folder (platform::win::ProgramDataDir).
std::filesystem::path DefaultStoreDir();

class Store {
 public:
  // A store over an existing directory, without the access-list step.
  explicit Store(std::filesystem::path dir);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path BundlePath() const { return dir_ / "bundle.json"; }

  coord::Prefs Prefs() const;
  base::Result<void> SavePrefs(const coord::Prefs& p);
  // Reads the preferences, lets `change` edit them and saves them, all under the store's
  // lock, so that concurrent changes of different keys never overwrite one another.
  // `change` returns whether it changed anything; nothing is written when it did not. The
  // result says whether the record was written. `change` must not call into the store.
  base::Result<bool> UpdatePrefs(const std::function<bool(coord::Prefs&)>& change);

  // An empty mode reads as "smart".
  coord::Routing Routing() const;
  base::Result<void> SaveRouting(const coord::Routing& r);

  coord::Session Session() const;
  // Writes the session when its token (trimmed) is not blank or it holds an eviction;
  // otherwise deletes session.json (already missing is no error).
  base::Result<void> SaveSession(const coord::Session& s);

 private:
  template <class T>
  T Read(const char* name) const;
  template <class T>
  base::Result<void> Write(const char* name, const T& record) const;

  std::filesystem::path dir_;
  mutable std::mutex mu_;
};

// Opens the data directory: creates it (and its missing parents, with ordinary access; see
// platform::win::CreateDirectories) with the protected access list, or sets that list on the
// existing directory. A link in its place is refused.
base::Result<std::shared_ptr<Store>> OpenStore(const std::filesystem::path& dir);
base::Result<std::shared_ptr<Store>> OpenStore(const std::filesystem::path& dir, platform::win::FileSecurity& fs);

// Inner steps, kept reachable for tests.
// Reads the whole file into `record`; a value of the wrong type for one key leaves that key
// empty and keeps the others.
base::Result<std::string> readFileBytes(const std::filesystem::path& path);
template <class T>
base::Result<void> readJSON(const std::filesystem::path& path, T& record) {
  auto bytes = readFileBytes(path);
  if (!bytes) return base::Fail(bytes.error());
  auto r = base::DecodeJson<T>(*bytes, base::JsonMode::kTolerant);
  if (!r) return base::Fail(r.error());
  record = std::move(*r);
  return base::Ok();
}
base::Result<void> writeJSONBytes(const std::filesystem::path& path, const std::string& bytes);
template <class T>
base::Result<void> writeJSON(const std::filesystem::path& path, const T& record) {
  return writeJSONBytes(path, base::EncodeJson(record));
}

}  // namespace tov::coord
