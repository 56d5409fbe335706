/*
 * Keeps registry keys and typed values behind one interface with two stores, directories and files
 * on disk or a map in memory. The typed setters turn a value into a type name plus text and hand
 * it to SetRaw; the typed getters fetch that pair with GetRaw and check the type before
 * converting. Both stores take a key path apart with KeyParts first, so different spellings of one
 * path meet at the same key. A value can only be written to a key that exists, so CreateKey comes
 * before the setters. SystemRegistry opens the disk store and lets SeedMachineValues fill in what
 * is missing.
 */
#include "platform/win/registry/registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "base/file.h"
#include "base/text.h"
#include "platform/win/acl/acl.h"

namespace platform::win {
namespace {

base::Error NotFound() { return base::Error::FromCode(std::make_error_code(std::errc::no_such_file_or_directory)); }

// The parts of a key path, without empty, "." and ".." parts.
std::vector<std::string> KeyParts(const std::string& key) {
  std::vector<std::string> parts;
  std::string cur;
  auto flush = [&] {
    // ".." is dropped, not resolved: "..\..\X" gives just X, and "A\..\B" gives A and B.
    if (!cur.empty() && cur != "." && cur != "..") parts.push_back(cur);
    cur.clear();
  };
  for (char c : key) {
    if (c == '\\' || c == '/') {
      flush();
    } else {
      cur += c;
    }
  }
  // The last part has no separator after it, so the loop leaves it in cur.
  flush();
  return parts;
}

// "/A//B\" and "A\B" both give "A\B"; a path without usable parts gives the empty string, which
// stands for the hive itself.
std::string Canon(const std::string& key) {
  std::string out;
  for (const auto& p : KeyParts(key)) {
    if (!out.empty()) out += '\\';
    out += p;
  }
  return out;
}

// A value name as a file name: "/" cannot appear in one, so it is escaped with "%2F" (and
// "%" itself with "%25"); the empty name (the key's default value) is "@".
std::string ValueFile(const std::string& name) {
  if (name.empty()) return "@";
  std::string out;
  for (char c : name) {
    if (c == '/') {
      out += "%2F";
    } else if (c == '%') {
      // Escaping "%" too keeps two names from sharing a file: "a/b" becomes "a%2Fb", while a value
      // really named "a%2Fb" becomes "a%252Fb".
      out += "%25";
    } else {
      out += c;
    }
  }
  // These would name a directory or the default value's file. "%@" cannot clash with another name,
  // because a "%" from the loop is always followed by "25" or "2F".
  if (out == "." || out == ".." || out == "@") out = "%" + out;
  return out;
}

// The form both stores hold: the type's name and the data as text, numbers included.
struct Value {
  std::string type;
  std::string data;
};

// Typed access over raw values of a backend.
class RegistryBase : public Registry {
 public:
  base::Result<void> SetString(const std::string& key, const std::string& name, const std::string& value) override {
    return SetRaw(key, name, {"REG_SZ", value});
  }
  base::Result<void> SetExpandString(const std::string& key, const std::string& name,
                                     const std::string& value) override {
    return SetRaw(key, name, {"REG_EXPAND_SZ", value});
  }
  base::Result<void> SetMultiString(const std::string& key, const std::string& name,
                                    const std::vector<std::string>& value) override {
    std::string data;
    for (const auto& v : value) {
      // A line break ends an entry, so an entry containing one would come back as two.
      if (v.find('\n') != std::string::npos) return base::Fail(base::Errorf("registry: line break in %q", v));
      data += v;
      // Ending each entry, not just separating them, keeps empty ones: {"a", ""} is stored as
      // "a\n\n" and reads back as two entries, while an empty list is stored as no data.
      data += '\n';
    }
    return SetRaw(key, name, {"REG_MULTI_SZ", data});
  }
  base::Result<void> SetDword(const std::string& key, const std::string& name, uint32_t value) override {
    return SetRaw(key, name, {"REG_DWORD", std::to_string(value)});
  }
  base::Result<std::string> GetString(const std::string& key, const std::string& name) override {
    BASE_ASSIGN_OR_RETURN(auto v, GetRaw(key, name));
    if (v.type != "REG_SZ" && v.type != "REG_EXPAND_SZ") return base::Fail("registry: value is not a string");
    return v.data;
  }
  base::Result<uint32_t> GetDword(const std::string& key, const std::string& name) override {
    BASE_ASSIGN_OR_RETURN(auto v, GetRaw(key, name));
    if (v.type != "REG_DWORD") return base::Fail("registry: value is not a number");
    // std::stoul reports text it cannot convert by throwing; the exception becomes an error result
    // here.
    try {
      return static_cast<uint32_t>(std::stoul(v.data));
    } catch (...) {
      return base::Fail("registry: bad number");
    }
  }
  base::Result<std::vector<std::string>> GetMultiString(const std::string& key, const std::string& name) override {
    BASE_ASSIGN_OR_RETURN(auto v, GetRaw(key, name));
    if (v.type != "REG_MULTI_SZ") return base::Fail("registry: value is not a multi-string");
    std::vector<std::string> out;
    std::istringstream in(v.data);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }

 protected:
  // Replaces a value of the same name together with its type. Both stores answer a missing key
  // with NotFound() and do not create it.
  virtual base::Result<void> SetRaw(const std::string& key, const std::string& name, Value v) = 0;
  virtual base::Result<Value> GetRaw(const std::string& key, const std::string& name) = 0;
};

// Holds only the root path and caches nothing, so each call sees the directories as they are on
// disk.
class FileRegistry final : public RegistryBase {
 public:
  explicit FileRegistry(std::filesystem::path root) : root_(std::move(root)) {}

  base::Result<void> CreateKey(const std::string& key) override {
    std::error_code ec;
    std::filesystem::create_directories(Dir(key), ec);
    if (ec) return base::Fail(base::Error::FromCode(ec));
    return base::Ok();
  }
  bool KeyExists(const std::string& key) override {
    std::error_code ec;
    return std::filesystem::is_directory(Dir(key), ec);
  }
  base::Result<void> DeleteTree(const std::string& key) override {
    // Without parts, Dir gives the HKLM directory, and remove_all would take every key with it.
    if (KeyParts(key).empty()) return base::Fail("registry: refusing to delete the hive");
    // remove_all counts a missing path as success, so only this test can report "not found".
    if (!KeyExists(key)) return base::Fail(NotFound());
    std::error_code ec;
    std::filesystem::remove_all(Dir(key), ec);
    if (ec) return base::Fail(base::Error::FromCode(ec));
    return base::Ok();
  }
  base::Result<bool> HasSubkeys(const std::string& key) override {
    if (!KeyExists(key)) return base::Fail(NotFound());
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(Dir(key), ec)) {
      // Values are regular files, so the first directory found settles the answer.
      if (e.is_directory()) return true;
    }
    // If the directory cannot be opened, the iterator starts at its end and the loop is skipped;
    // ec tells that from a key without subkeys.
    if (ec) return base::Fail(base::Error::FromCode(ec));
    return false;
  }

 protected:
  base::Result<void> SetRaw(const std::string& key, const std::string& name, Value v) override {
    if (!KeyExists(key)) return base::Fail(NotFound());
    return base::WriteFileAtomic(Dir(key) / ValueFile(name), v.type + "\n" + v.data, 0644);
  }
  base::Result<Value> GetRaw(const std::string& key, const std::string& name) override {
    auto text = base::ReadFile(Dir(key) / ValueFile(name), 1 << 20);
    if (!text) {
      // A missing key and a missing value both show up as a missing file, and callers get the same
      // error for either.
      if (text.error().Is(std::errc::no_such_file_or_directory)) return base::Fail(NotFound());
      return base::Fail(text.error());
    }
    // Only the first line break separates type and data; later ones, as in a multi-string, belong
    // to the data.
    auto nl = text->find('\n');
    if (nl == std::string::npos) return base::Fail("registry: damaged value");
    return Value{text->substr(0, nl), text->substr(nl + 1)};
  }

 private:
  // KeyParts leaves no ".." and no separators inside a part, so the result stays at or below HKLM.
  std::filesystem::path Dir(const std::string& key) const {
    std::filesystem::path p = root_ / "HKLM";
    for (const auto& part : KeyParts(key)) p /= part;
    return p;
  }
  std::filesystem::path root_;
};

// Each method locks mu_, which is not recursive. They therefore look in keys_ directly; calling
// KeyExists with the lock held would deadlock.
class MemoryRegistry final : public RegistryBase {
 public:
  base::Result<void> CreateKey(const std::string& key) override {
    std::lock_guard lock(mu_);
    auto parts = KeyParts(key);
    std::string cur;
    for (const auto& p : parts) {
      cur += cur.empty() ? p : "\\" + p;
      // Each prefix becomes a key of its own, as with directories: "A\B\C" enters "A", "A\B" and
      // "A\B\C". A key already there keeps its values.
      keys_[cur];
    }
    return base::Ok();
  }
  bool KeyExists(const std::string& key) override {
    std::lock_guard lock(mu_);
    return keys_.contains(Canon(key));
  }
  base::Result<void> DeleteTree(const std::string& key) override {
    std::lock_guard lock(mu_);
    std::string k = Canon(key);
    if (k.empty()) return base::Fail("registry: refusing to delete the hive");
    if (!keys_.contains(k)) return base::Fail(NotFound());
    for (auto it = keys_.begin(); it != keys_.end();) {
      // The added backslash spares siblings: deleting "A\B" takes "A\B\C" but not "A\BC".
      if (it->first == k || it->first.starts_with(k + "\\")) {
        it = keys_.erase(it);
      } else {
        ++it;
      }
    }
    return base::Ok();
  }
  base::Result<bool> HasSubkeys(const std::string& key) override {
    std::lock_guard lock(mu_);
    std::string k = Canon(key);
    if (!keys_.contains(k)) return base::Fail(NotFound());
    for (const auto& [name, _] : keys_) {
      if (name.starts_with(k + "\\")) return true;
    }
    return false;
  }

 protected:
  base::Result<void> SetRaw(const std::string& key, const std::string& name, Value v) override {
    std::lock_guard lock(mu_);
    auto it = keys_.find(Canon(key));
    if (it == keys_.end()) return base::Fail(NotFound());
    it->second[name] = std::move(v);
    return base::Ok();
  }
  base::Result<Value> GetRaw(const std::string& key, const std::string& name) override {
    std::lock_guard lock(mu_);
    auto it = keys_.find(Canon(key));
    if (it == keys_.end()) return base::Fail(NotFound());
    auto v = it->second.find(name);
    if (v == it->second.end()) return base::Fail(NotFound());
    return v->second;
  }

 private:
  std::mutex mu_;
  // Values by name under the key's Canon path. A key without values still has an entry, and that
  // entry is what makes it exist.
  std::map<std::string, std::map<std::string, Value>> keys_;
};

}  // namespace

bool IsNotFound(const base::Error& e) { return e.Is(std::errc::no_such_file_or_directory); }

std::shared_ptr<Registry> NewFileRegistry(std::filesystem::path root) {
  return std::make_shared<FileRegistry>(std::move(root));
}
std::shared_ptr<Registry> NewMemoryRegistry() { return std::make_shared<MemoryRegistry>(); }
void SeedMachineValues(Registry& reg, const std::filesystem::path& root) {
  auto read = [&](const std::filesystem::path& rel) {
    auto text = base::ReadFile(root / rel, 4096);
    // An unreadable file counts as empty. Trimming removes the closing line break, which would
    // spoil the length test on the machine id.
    return text ? std::string(base::TrimSpace(*text)) : std::string();
  };
  const std::string crypto = R"(SOFTWARE\Microsoft\Cryptography)";
  if (!reg.GetString(crypto, "MachineGuid")) {
    std::string id = read("etc/machine-id");
    // std::isxdigit is undefined for negative values, which a plain char can have, hence the cast.
    bool hex = id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(uint8_t(c)); });
    if (hex && reg.CreateKey(crypto)) {
      // Cuts at 8, 12, 16 and 20: "0123456789abcdef0123456789abcdef" gives
      // "01234567-89ab-cdef-0123-456789abcdef".
      std::string guid = id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) +
                         "-" + id.substr(20);
      (void)reg.SetString(crypto, "MachineGuid", guid);
    }
  }
  const std::string bios = R"(HARDWARE\DESCRIPTION\System\BIOS)";
  // Here the key decides, not the single values: once it exists, nothing in it is filled in again.
  if (!reg.KeyExists(bios)) {
    std::string vendor = read("sys/class/dmi/id/sys_vendor");
    std::string family = read("sys/class/dmi/id/product_family");
    std::string product = read("sys/class/dmi/id/product_name");
    // One known string is enough, and the others are then stored empty. With none, the key is not
    // created and a later call tries again.
    if ((!vendor.empty() || !family.empty() || !product.empty()) && reg.CreateKey(bios)) {
      (void)reg.SetString(bios, "SystemManufacturer", vendor);
      (void)reg.SetString(bios, "SystemFamily", family);
      (void)reg.SetString(bios, "SystemProductName", product);
    }
  }
}

// Each call makes a new object and runs the seeding again; the objects share their contents only
// through the directory.
std::shared_ptr<Registry> SystemRegistry() {
  auto reg = NewFileRegistry(StateDir() / "registry");
  SeedMachineValues(*reg, "/");
  return reg;
}

}  // namespace platform::win
