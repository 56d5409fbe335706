/*
 * Tests the format registry and the Protobuf loader through their public functions. Registration
 * is process-wide, so the tests call RegisterAll first and formats added by one test remain for
 * the next. Loading uses an in-memory reader, given directly or returned by a replacement file
 * loader, so no real file is opened.
 */
#include "vorn-core/core/format.h"

#include <gtest/gtest.h>

#include <cstring>

#include "vorn-core/main/confloader/confloader.h"

namespace vorn::core {
namespace {

// A reader over bytes held in memory; counts its closes.
class MemoryReader final : public filesystem::FileReader {
 public:
  explicit MemoryReader(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // The end is reported by a separate read after the last byte, so empty data gives it at once.
    if (off_ == data_.size()) return base::Fail(base::Eof());
    const size_t n = std::min(buf.size(), data_.size() - off_);
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    return n;
  }
  base::Result<void> Close() override {
    ++closes;
    return base::Ok();
  }
  // Public so that a test can check that the loader closed its reader exactly once.
  int closes = 0;

 private:
  std::string data_;
  size_t off_ = 0;
};

Config Sample() {
  Config c;
  c.add_inbound()->set_tag("tun-in");
  c.add_outbound()->set_tag("direct");
  c.add_outbound()->set_tag("block");
  return c;
}

TEST(ConfigFormat, ProtobufIsFoundByNameAndExtensionInAnyCase) {
  RegisterAll();
  // The second call must do nothing; a repeated registration would stop the program.
  RegisterAll();
  for (const auto& f : {ConfigFormatByName("Protobuf"), ConfigFormatByName("PROTOBUF"), ConfigFormatByExtension("pb"),
                        ConfigFormatByExtension("PB")}) {
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Name, "Protobuf");
    EXPECT_EQ(f->Extension, std::vector<std::string>{"pb"});
  }
  EXPECT_EQ(ConfigFormatByName("json"), nullptr);
  EXPECT_EQ(ConfigFormatByExtension("json"), nullptr);
}

TEST(ConfigFormat, TakenNamesAndExtensionsAreRefused) {
  RegisterAll();
  // The name differs from the registered one in case alone, and the refusal comes before any
  // extension is stored, which is why "pbx" stays unknown.
  auto same = RegisterConfigLoader(ConfigFormat{"PROTOBUF", {"pbx"}, nullptr});
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().Text(), "core: PROTOBUF already registered.");
  EXPECT_EQ(ConfigFormatByExtension("pbx"), nullptr);

  // "oth" is free and gets stored before "Pb" collides with "pb".
  auto ext = RegisterConfigLoader(ConfigFormat{"Other", {"oth", "Pb"}, nullptr});
  ASSERT_FALSE(ext);
  EXPECT_EQ(ext.error().Text(), "core: Pb already registered to Protobuf");
  // The name and the extensions before the taken one stay registered.
  ASSERT_NE(ConfigFormatByName("other"), nullptr);
  ASSERT_NE(ConfigFormatByExtension("OTH"), nullptr);
  EXPECT_EQ(ConfigFormatByExtension("oth")->Name, "Other");
  EXPECT_EQ(ConfigFormatByExtension("pb")->Name, "Protobuf");
}

TEST(ConfigFormat, ProtobufLoadsFromAReaderOrTheFirstFile) {
  RegisterAll();
  const ConfigLoader load = ConfigFormatByName("protobuf")->Loader;
  const std::string bytes = Sample().SerializeAsString();

  auto reader = std::make_shared<MemoryReader>(bytes);
  // The loader matches the exact type inside the std::any, so the derived pointer has to be
  // converted first.
  auto fromReader = load(std::shared_ptr<filesystem::FileReader>(reader));
  ASSERT_TRUE(fromReader) << fromReader.error().Text();
  EXPECT_EQ((*fromReader)->SerializeAsString(), bytes);
  EXPECT_EQ(reader->closes, 1);

  std::vector<std::string> asked;
  // Replaces the process-wide file loader with one that records the names it is asked for. It
  // captures a local by reference, so it must be removed before this test returns.
  confloader::SetConfigLoader(
      [&asked, bytes](const std::string& file) -> base::Result<std::unique_ptr<filesystem::FileReader>> {
        asked.push_back(file);
        if (file == "missing.pb") return base::Fail("open missing.pb: no such file");
        return std::unique_ptr<filesystem::FileReader>(std::make_unique<MemoryReader>(bytes));
      });
  auto fromFiles = load(std::vector<std::string>{"core.pb", "second.pb"});
  ASSERT_TRUE(fromFiles) << fromFiles.error().Text();
  EXPECT_EQ((*fromFiles)->outbound_size(), 2);
  // Two names were given, and just the first was opened.
  EXPECT_EQ(asked, std::vector<std::string>{"core.pb"});

  // Each input fails at a different stage: its type, a null reader, an empty list, opening the
  // file and parsing. The bytes 0xFF 0xFF 0xFF are an unfinished varint, since each has its
  // continuation bit set.
  struct Case {
    const char* name;
    std::any input;
    std::string error;
  } failures[] = {
      {"other input", std::any(42), "unknown type"},
      {"no reader", std::any(std::shared_ptr<filesystem::FileReader>()), "unknown type"},
      {"no file", std::any(std::vector<std::string>{}), "no configuration file given"},
      {"file that cannot be opened", std::any(std::vector<std::string>{"missing.pb"}), "open missing.pb: no such file"},
      {"bad bytes", std::any(std::shared_ptr<filesystem::FileReader>(std::make_shared<MemoryReader>("\xff\xff\xff"))),
       "cannot parse"},
  };
  for (const auto& c : failures) {
    auto r = load(c.input);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << c.name << ": " << r.error().Text();
  }
  // Drops the replacement loader together with its reference to the local list.
  confloader::SetConfigLoader(nullptr);
}

}  // namespace
}  // namespace vorn::core
