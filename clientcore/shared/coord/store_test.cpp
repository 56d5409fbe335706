/*
 * Exercises the on-disk store against real files: routing, preferences and session are saved, read
 * back, and compared with the exact JSON text. Further tests cover failure and concurrency, with
 * two threads updating one record and a forked child killed while saving. The last group opens the
 * data directory, first through a fake access-list layer that records calls and can refuse them,
 * then through the real one, which needs root. Tests get their own temporary directory where they
 * touch files, so they share nothing on disk. The environment test changes process-wide variables
 * and puts them back through a guard.
 */
#include "clientcore/shared/coord/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/file.h"
#include "base/testing/testing.h"

namespace tov::coord {
namespace {

using base::testkit::TempDir;

// A failed ASSERT returns from this helper only, so the calling test is marked failed but still
// runs on.
void WriteText(const std::filesystem::path& p, const std::string& text) {
  ASSERT_TRUE(base::WriteFileInPlace(p, text));
}
// Any read failure gives "<missing>", so a comparison fails with readable text instead of
// dereferencing an empty result.
std::string ReadText(const std::filesystem::path& p) {
  auto r = base::ReadFile(p);
  return r ? *r : "<missing>";
}
// The mask drops the file-type bits: a regular file's 0100600 becomes 0600. EXPECT is used because
// ASSERT cannot return from a non-void function; after a failed stat the zeroed struct yields 0.
mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A directory in memory where the machine has one: the loops below save thousands of times,
// and a flush to a real disk would cost seconds without showing anything more.
class MemDir {
 public:
  MemDir() {
    std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    char tmpl[] = "tovstore-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable buffer holding the full path.
    std::string t = (base / tmpl).string();
    path_ = ::mkdtemp(t.data());
  }
  ~MemDir() {
    // The error_code overload keeps a failed clean-up from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

TEST(StoreTest, RoutingReadsSmartWhenMissingOrEmpty) {
  TempDir tmp;
  Store s(tmp.path());
  EXPECT_EQ(s.Routing(), (Routing{"smart", {}}));
  // An empty mode is read as "smart", yet the apps beside it are kept.
  WriteText(tmp / "routing.json", R"({"mode":"","apps":["a.exe"]})");
  EXPECT_EQ(s.Routing(), (Routing{"smart", {"a.exe"}}));
  ASSERT_TRUE(s.SaveRouting({"apps", {"x.exe"}}));
  EXPECT_EQ(ReadText(tmp / "routing.json"), R"({"mode":"apps","apps":["x.exe"]})");
  // An empty app list leaves the key out altogether rather than writing an empty array.
  ASSERT_TRUE(s.SaveRouting({"global", {}}));
  EXPECT_EQ(ReadText(tmp / "routing.json"), R"({"mode":"global"})");
}

TEST(StoreTest, PrefsReadTolerantly) {
  // Text that does not parse gives plain defaults, even when a good key came before the cut. In a
  // file that parses, a key of the wrong type costs only itself: "auto_connect":"yes" reads as
  // false while node_id stays "n1".
  struct Case {
    const char* name;
    std::string file;
    Prefs want;
  } cases[] = {
      {"not json", "auto_connect=true", Prefs{}},
      {"empty file", "", Prefs{}},
      {"cut short", R"({"auto_connect":true,"node_id":"n)", Prefs{}},
      {"wrong type for one key", R"({"auto_connect":"yes","node_id":"n1","protect_on":true,"protect_set":true})",
       Prefs{.node_id = "n1", .protect_on = true, .protect_set = true}},
      {"wrong type in a map", R"({"auto_connect":true,"last_good":[1],"protect_mode":"vpn"})",
       Prefs{.auto_connect = true, .protect_mode = "vpn"}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    WriteText(tmp / "prefs.json", c.file);
    EXPECT_EQ(Store(tmp.path()).Prefs(), c.want) << c.name;
  }
}

TEST(StoreTest, PrefsKeysInOrderAndOmittedWhenEmpty) {
  TempDir tmp;
  Store s(tmp.path());
  // auto_connect is written even when false; the other keys vanish when empty or false.
  ASSERT_TRUE(s.SavePrefs({}));
  EXPECT_EQ(ReadText(tmp / "prefs.json"), R"({"auto_connect":false})");
  // b.com before a.com shows that the allow list keeps its given order and is not sorted.
  Prefs full{true, "n1", {{"n1", "reality"}}, true, true, "always", {"b.com", "a.com"}};
  ASSERT_TRUE(s.SavePrefs(full));
  EXPECT_EQ(ReadText(tmp / "prefs.json"),
            R"({"auto_connect":true,"node_id":"n1","last_good":{"n1":"reality"},"protect_on":true,)"
            R"("protect_set":true,"protect_mode":"always","protect_allow":["b.com","a.com"]})");
  EXPECT_EQ(ModeOf(tmp / "prefs.json"), 0600u);
  EXPECT_EQ(s.Prefs(), full);
}

TEST(StoreTest, SessionDeletionAndEvictionOnlyFile) {
  TempDir tmp;
  Store s(tmp.path());
  // The spaces around the token must come back untouched: blankness decides whether the file
  // exists, but a stored token is not trimmed.
  ASSERT_TRUE(s.SaveSession({" tok ", "a@b.c", std::nullopt}));
  EXPECT_EQ(ReadText(tmp / "session.json"), R"({"token":" tok ","email":"a@b.c"})");

  // A blank token without an eviction deletes the file; again with the file gone is fine.
  ASSERT_TRUE(s.SaveSession({" \t ", "a@b.c", std::nullopt}));
  EXPECT_FALSE(std::filesystem::exists(tmp / "session.json"));
  ASSERT_TRUE(s.SaveSession({"", "", std::nullopt}));
  EXPECT_EQ(s.Session(), Session{});

  // An eviction is kept with an empty token and survives a restart.
  ipc::Evicted ev{"Office PC", 1700000000123, "replaced"};
  ASSERT_TRUE(s.SaveSession({"", "", ev}));
  EXPECT_EQ(ReadText(tmp / "session.json"),
            R"({"token":"","email":"","evicted":{"by":"Office PC","at_ms":1700000000123,"reason":"replaced"}})");
  // A second Store shares only the directory with the first, so an equal session must have come
  // from the file.
  Store reopened(tmp.path());
  EXPECT_EQ(reopened.Session(), (Session{"", "", ev}));
}

TEST(StoreTest, LeftOverTmpIsOverwritten) {
  TempDir tmp;
  // The leftover is far longer than the 21 bytes saved next. Reusing it without truncation would
  // leave a tail of x's in prefs.json, and insisting on a new file would make the save fail.
  WriteText(tmp / "prefs.json.tmp", std::string(10000, 'x'));
  Store s(tmp.path());
  ASSERT_TRUE(s.SavePrefs({.auto_connect = true}));
  EXPECT_EQ(ReadText(tmp / "prefs.json"), R"({"auto_connect":true})");
  EXPECT_FALSE(std::filesystem::exists(tmp / "prefs.json.tmp"));
}

TEST(StoreTest, UpdatePrefsWritesOnlyOnChange) {
  TempDir tmp;
  Store s(tmp.path());
  // The result has three outcomes: an error, false when the callback reported no change, and true
  // when the record was written. The absent file below proves that false skipped the write.
  auto r = s.UpdatePrefs([](Prefs&) { return false; });
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(std::filesystem::exists(tmp / "prefs.json"));
  r = s.UpdatePrefs([](Prefs& p) {
    p.node_id = "n2";
    return true;
  });
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(s.Prefs().node_id, "n2");
}

TEST(StoreTest, UpdatePrefsFailureIsReturned) {
  TempDir tmp;
  // The directory is not created, so the write has nowhere to go. The failure must arrive as an
  // error, not as a false that would read as "nothing changed".
  Store s(tmp / "gone");
  auto r = s.UpdatePrefs([](Prefs& p) {
    p.auto_connect = true;
    return true;
  });
  EXPECT_FALSE(r);
}

// Two writers changing different keys at the same time, each counting its own changes in
// its key: every change survives.
TEST(StoreTest, ConcurrentUpdatesLoseNothing) {
  MemDir tmp;
  Store s(tmp.path());
  constexpr int kEach = 1000;
  // Counts in decimal text, with empty as zero: "" becomes "1", "1" becomes "2". If reading and
  // writing were not one exclusive step, a writer could save a stale copy of the other's key and
  // one of the counters would end below 1000.
  auto bump = [](std::string& counter) {
    counter = std::to_string(counter.empty() ? 1 : std::stoi(counter) + 1);
    return true;
  };
  std::thread a([&] {
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(s.UpdatePrefs([&](Prefs& p) { return bump(p.node_id); }));
  });
  std::thread b([&] {
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(s.UpdatePrefs([&](Prefs& p) { return bump(p.protect_mode); }));
  });
  a.join();
  b.join();
  Prefs p = s.Prefs();
  EXPECT_EQ(p.node_id, std::to_string(kEach));
  EXPECT_EQ(p.protect_mode, std::to_string(kEach));
}

// A process killed in the middle of a loop of saves leaves the file whole: the old record
// or the new, never a mix or nothing.
TEST(StoreTest, KilledWriterLeavesOldOrNewRecord) {
  MemDir tmp;
  const Prefs old_p{.auto_connect = false, .node_id = std::string(3000, 'a')};
  // The records differ greatly in length, about 3 KB against 1 MB, so a cut or mixed file matches
  // neither text, and the large one gives the kill a wide window.
  const Prefs new_p{.auto_connect = true, .node_id = std::string(1 << 20, 'b'), .protect_mode = "vpn"};
  const std::string old_text = base::EncodeJson(old_p);
  const std::string new_text = base::EncodeJson(new_p);
  ASSERT_TRUE(Store(tmp.path()).SavePrefs(old_p));
  for (int round = 0; round < 50; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      // The child must not leave this loop by returning: it would run the parent's remaining test
      // code and MemDir's destructor, deleting the directory both use. SIGKILL and _exit both skip
      // destructors.
      Store s(tmp.path());
      for (int i = 0;; ++i) {
        (void)s.SavePrefs(i % 2 == 0 ? new_p : old_p);
        char c = 1;
        if (::write(fds[1], &c, 1) < 0) ::_exit(1);
      }
    }
    ::close(fds[1]);
    // Once the child is saving, let it run on for a varying stretch of work (not of time),
    // so that the kill lands in every phase of a save.
    char c;
    // Blocks until the child's first save is over. The parent has closed its own write end, so a
    // child that dies early gives end-of-file here instead of a hang.
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    // volatile stops the compiler from removing the loop, which runs 40,000 turns in round 0 and
    // 2,000,000 in round 49.
    volatile uint64_t spin = 0;
    for (uint64_t i = 0; i < uint64_t(round + 1) * 40000; ++i) spin = spin + i;
    ::kill(pid, SIGKILL);
    // The child is reaped before the file is read, so nothing can still be writing it during the
    // comparison.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    std::string got = ReadText(tmp / "prefs.json");
    ASSERT_TRUE(got == old_text || got == new_text) << "round " << round << ": " << got.size() << " bytes";
  }
  // The next save replaces whatever the last kill left as ".tmp".
  Store s(tmp.path());
  ASSERT_TRUE(s.SavePrefs(old_p));
  EXPECT_EQ(s.Prefs(), old_p);
  EXPECT_FALSE(std::filesystem::exists(tmp / "prefs.json.tmp"));
}

// Puts an environment variable back on scope exit, telling a variable that was unset from one that
// was set to empty.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    const char* v = std::getenv(name);
    // Copied at once, since a later setenv may invalidate the pointer getenv returned.
    if (v) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Borrowed, not copied: the name must outlive the guard, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(StoreTest, DefaultStoreDir) {
  EnvGuard pd("ProgramData"), st("TOV_WIN_STATE_DIR");
  ::setenv("TOV_WIN_STATE_DIR", "/srv/state", 1);
  ::unsetenv("ProgramData");
  // With ProgramData unset the C: default applies. LocalPath then maps the drive to a lower-case
  // drive_c folder under the state directory.
  EXPECT_EQ(DefaultStoreDir(), platform::win::LocalPath(R"(C:\ProgramData\TovNet)"));
  EXPECT_EQ(DefaultStoreDir(), "/srv/state/drive_c/ProgramData/TovNet");
  ::setenv("ProgramData", "", 1);
  // An empty variable counts as unset.
  EXPECT_EQ(DefaultStoreDir(), "/srv/state/drive_c/ProgramData/TovNet");
  ::setenv("ProgramData", R"(D:\Data)", 1);
  EXPECT_EQ(DefaultStoreDir(), "/srv/state/drive_d/Data/TovNet");
  ::setenv("ProgramData", "/opt/pd", 1);
  // A value that is already a Unix path is used as it stands, without the state directory in
  // front.
  EXPECT_EQ(DefaultStoreDir(), "/opt/pd/TovNet");
}

// Records what the store asks of the access-list layer and fails where told.
class FakeSecurity : public platform::win::FileSecurity {
 public:
  base::Result<void> CreateDirectory(const std::filesystem::path& path,
                                     const platform::win::SecurityDescriptor& sd) override {
    // Recorded before the failure switch is looked at, so refused requests show up in the list
    // too.
    created.push_back(path);
    if (fail_create) return base::Fail("no room");
    EXPECT_TRUE(sd.dacl && sd.dacl->protect);
    // Makes one level only and throws if the parent is missing, so OpenStore must have made the
    // parents beforehand.
    std::filesystem::create_directory(path);
    return base::Ok();
  }
  base::Result<void> SetProtectedDacl(const std::filesystem::path& path, const platform::win::Acl& acl) override {
    set.push_back(path);
    EXPECT_EQ(acl.entries.size(), 2u);
    if (fail_set) return base::Fail("access denied");
    return base::Ok();
  }
  bool fail_create = false;
  bool fail_set = false;
  std::vector<std::filesystem::path> created, set;
};

TEST(OpenStoreTest, CreatesOrReprotects) {
  TempDir tmp;
  FakeSecurity fs;
  auto dir = tmp / "a" / "b" / "TovNet";
  auto s = OpenStore(dir, fs);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->Dir(), dir);
  EXPECT_EQ((*s)->BundlePath(), dir / "bundle.json");
  // Only the last directory goes through the access-list layer; its parents a and b do not. The
  // second open finds it present and reapplies the list instead.
  EXPECT_EQ(fs.created, std::vector{dir});
  EXPECT_TRUE(fs.set.empty());
  ASSERT_TRUE(OpenStore(dir, fs));
  EXPECT_EQ(fs.set, std::vector{dir});
}

TEST(OpenStoreTest, Failures) {
  TempDir tmp;
  FakeSecurity fs;
  fs.fail_create = true;
  auto dir = tmp / "TovNet";
  auto r = OpenStore(dir, fs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "建数据目录 " + dir.string() + " 失败: no room");

  // fail_create is still on, but this directory exists, so creation is not attempted and fail_set
  // decides the outcome.
  fs.fail_set = true;
  r = OpenStore(tmp.path(), fs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "给数据目录 " + tmp.path().string() + " 设权限失败（令牌会对本机其他用户可读，拒绝继续）: access denied");

  WriteText(tmp / "file", "x");
  r = OpenStore(tmp / "file", fs);
  ASSERT_FALSE(r);
  // fail_set is still on, so this error code rather than "access denied" shows the type check
  // comes before any access-list change.
  EXPECT_TRUE(r.error().Is(std::errc::not_a_directory));

  // A link in the data directory's place (its folder may be open to every user) is refused,
  // not followed.
  std::filesystem::create_directory(tmp / "elsewhere");
  std::filesystem::create_directory_symlink(tmp / "elsewhere", tmp / "link");
  // Forgets the earlier calls, so the final check speaks for the link alone.
  fs.set.clear();
  r = OpenStore(tmp / "link", fs);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(std::errc::not_a_directory)) << r.error().Text();
  EXPECT_TRUE(fs.set.empty());
}

// With the real layer: a new directory is 0700; one opened up by hand is closed again.
TEST(OpenStoreTest, RealAccessListIsReapplied) {
  if (::geteuid() != 0) GTEST_SKIP() << "the data directory belongs to root";
  TempDir tmp;
  auto dir = tmp / "pd" / "TovNet";
  ::umask(022);
  auto s = OpenStore(dir);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(ModeOf(dir), 0700u);
  ASSERT_TRUE((*s)->SaveSession({"tok", "a@b.c", std::nullopt}));
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir / "session.json").c_str(), 0644);
  // Hands the file to another user, so the second open has to restore owner and mode on existing
  // files, not just on the directory.
  ASSERT_EQ(::chown((dir / "session.json").c_str(), 1234, 1234), 0);
  ASSERT_TRUE(OpenStore(dir));
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir / "session.json"), 0600u);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "session.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
}  // namespace tov::coord
