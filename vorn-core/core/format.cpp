/*
 * Keeps the registry of configuration formats and supplies the Protobuf loader. Registration
 * stores one shared, immutable format under its lower-cased name and extensions, and lookups
 * lower-case their argument the same way. The loader takes its bytes from an open reader or from
 * the first named file, reads them to the end and parses them into a Config.
 */
#include "vorn-core/core/format.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "vorn-core/common/common.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/main/confloader/confloader.h"

namespace vorn::core {
namespace {

// Both maps point at the same format objects, and mu guards both. Lookups return a shared pointer,
// so callers can use a format after the lock is released.
struct Formats {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const ConfigFormat>> byName;
  std::map<std::string, std::shared_ptr<const ConfigFormat>> byExt;
};

Formats& TheFormats() {
  static Formats* f = new Formats;  // never destroyed
  return *f;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Reads the reader to its end and closes it.
base::Result<std::string> ReadAll(filesystem::FileReader& r) {
  std::string out;
  std::vector<uint8_t> buf(8192);
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      // The end arrives as an error value and is the normal way out. Any other failure closes the
      // reader and returns the read error.
      if (base::IsEof(n.error())) break;
      (void)r.Close();
      return base::Fail(n.error());
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  // A failed close fails the whole read, even though the bytes have arrived.
  auto closed = r.Close();
  if (!closed) return base::Fail(closed.error());
  return out;
}

base::Result<std::shared_ptr<Config>> ParseProtobuf(const std::string& data) {
  auto config = std::make_shared<Config>();
  if (!config->ParseFromString(data)) return base::Fail(errors::New("proto: cannot parse invalid wire-format data"));
  return config;
}

base::Result<std::shared_ptr<Config>> LoadProtobufConfig(const std::any& input) {
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so the two
  // accepted types can be tried in turn. The match is exact: a pointer to a derived reader is not
  // recognised.
  if (const auto* files = std::any_cast<std::vector<std::string>>(&input)) {
    if (files->empty()) return base::Fail(errors::New("no configuration file given"));
    // Further names in the list are ignored.
    auto r = confloader::LoadConfig(files->front());
    if (!r) return base::Fail(r.error());
    auto data = ReadAll(**r);
    if (!data) return base::Fail(data.error());
    return ParseProtobuf(*data);
  }
  if (const auto* reader = std::any_cast<std::shared_ptr<filesystem::FileReader>>(&input)) {
    // An input of the right type may still hold a null reader.
    if (!*reader) return base::Fail(errors::New("unknown type"));
    auto data = ReadAll(**reader);
    if (!data) return base::Fail(data.error());
    return ParseProtobuf(*data);
  }
  return base::Fail(errors::New("unknown type"));
}

}  // namespace

base::Result<void> RegisterConfigLoader(ConfigFormat format) {
  Formats& f = TheFormats();
  // Held across the checks and the inserts, so two threads cannot both claim a name.
  std::lock_guard lk(f.mu);
  auto shared = std::make_shared<const ConfigFormat>(std::move(format));
  const std::string name = Lower(shared->Name);
  if (f.byName.contains(name)) return base::Fail(errors::New(shared->Name, " already registered."));
  f.byName[name] = shared;
  for (const std::string& ext : shared->Extension) {
    const std::string lext = Lower(ext);
    if (auto it = f.byExt.find(lext); it != f.byExt.end()) {
      return base::Fail(errors::New(ext, " already registered to ", it->second->Name));
    }
    f.byExt[lext] = shared;
  }
  return base::Ok();
}

std::shared_ptr<const ConfigFormat> ConfigFormatByName(const std::string& name) {
  Formats& f = TheFormats();
  std::lock_guard lk(f.mu);
  auto it = f.byName.find(Lower(name));
  return it == f.byName.end() ? nullptr : it->second;
}

std::shared_ptr<const ConfigFormat> ConfigFormatByExtension(const std::string& ext) {
  Formats& f = TheFormats();
  std::lock_guard lk(f.mu);
  auto it = f.byExt.find(Lower(ext));
  return it == f.byExt.end() ? nullptr : it->second;
}

void RegisterAll() {
  static std::once_flag once;
  // Running once matters because a second registration would be refused as a duplicate, and Must
  // stops the program on a refusal.
  std::call_once(once, [] {
    common::Must(RegisterConfigLoader(ConfigFormat{"Protobuf", {"pb"}, LoadProtobufConfig}));
  });
}

}  // namespace vorn::core
