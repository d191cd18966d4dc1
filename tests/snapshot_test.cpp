/*
 * Tests the snapshot module. file_hash digests a file's contents. load_snapshot and save_snapshot
 * round-trip a JSON map. is_first_run decides whether that map records a previous run, and
 * changed_files compares current hashes with a prior map. Saving goes through the hook steps
 * create, write, flush, fsync and rename, so the tests check that a failure at any step keeps the
 * old bytes and leaves no ".tmp" file. Loading turns a missing, empty or malformed file into an
 * empty object, but a directory or undecodable bytes throw.
 */
#include "veltrane/snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "support/temp_dir.h"
#include "veltrane/base/error.h"
#include "veltrane/base/log.h"

namespace veltrane::snapshot {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Byte values repeat 0..250. Since 65536 mod 251 = 25, consecutive 65536-byte blocks start at
// different byte values.
std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// Only direct entries whose names end in ".tmp" are collected; subfolders are not searched.
std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) found.push_back(name);
  }
  return found;
}

// The sizes sit one below, at and one above 65536, and 200000 spans several such blocks, so
// dropping or repeating a partial block would change the digest.
TEST(FileHash, DigestsFilesOfEverySizeAroundTheReadChunk) {
  struct Case {
    std::string content;
    std::string digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {pattern_bytes(65535), "dda402a2c028f0cbbdbc5c6ebae965eed9c75f71236e7022b0386d3455d5ae2f"},
      {pattern_bytes(65536), "4b640d85ab3ba30fd02c9fc9db4a8928f416322ad27022ea58a65aaee68a4df2"},
      {pattern_bytes(65537), "237356e18b503616912abb8ffaed3a72591e397d4ac294c4637917d48a3f529d"},
      {pattern_bytes(200000), "e24bc62381f1224fbbb74688663f8f9743b9680b193edd666835e97b06e730eb"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    fs::path path = dir.write("f.bin", c.content);
    EXPECT_EQ(file_hash(path), c.digest) << "size " << c.content.size();
  }
}

// A missing file, a directory and an unreadable file give nullopt. A path that runs through a
// regular file throws OSError instead.
TEST(FileHash, UnreadablePathsGiveNullAndOtherFailuresThrow) {
  TempDir dir;
  dir.write("plain.txt", "x");
  fs::create_directory(dir / "sub");
  EXPECT_EQ(file_hash(dir / "missing.txt"), std::nullopt);
  EXPECT_EQ(file_hash(dir / "sub"), std::nullopt);
  // A file used as a directory is a broken path, not an unreadable file.
  EXPECT_THROW(file_hash(dir / "plain.txt" / "child"), OSError);

  // root bypasses permission bits, so the locked file would still be read.
  if (geteuid() != 0) {
    fs::path locked = dir.write("locked.txt", "secret");
    fs::permissions(locked, fs::perms::none);
    EXPECT_EQ(file_hash(locked), std::nullopt);
    fs::permissions(locked, fs::perms::owner_all);
  }
}

// The explicit lengths keep the embedded NUL: 11 + 1 + 4 = 16 and 10 + 1 + 1 = 12. file_hash gives
// nullopt, while load and save throw. The last load shows the real file still reads normally.
TEST(FileHash, PathHoldingANulIsLeftOutAndSnapshotReadsFail) {
  TempDir dir;
  dir.write("tracked.py", "x = 1\n");
  dir.write("snap.json", "{\"a\": 1}");
  const std::string base = dir.path().string();
  EXPECT_EQ(file_hash(base + std::string("/tracked.py\0.bak", 16)), std::nullopt);
  EXPECT_THROW(load_snapshot(base + std::string("/snap.json\0x", 12)), OSError);
  EXPECT_THROW(save_snapshot(base + std::string("/snap.json\0x", 12), Value::object()), OSError);
  EXPECT_EQ(load_snapshot(dir / "snap.json"), Value::object({{"a", 1}}));
}

// Each case gets a fresh folder. Every case loads as an empty object and therefore counts as a
// first run.
TEST(LoadSnapshot, MissingOrInvalidContentLoadsAsEmptyMap) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
  };
  const Case cases[] = {
      {"no file", std::nullopt},   {"empty file", ""},
      {"white space only", " \n"}, {"truncated", "{\"file_hashes\": {"},
      {"trailing data", "{} {}"},  {"top level list", "[1, 2]"},
      {"top level text", "\"x\""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.content) dir.write("korvo/system-snapshot.json", *c.content);
    Value loaded = load_snapshot(dir / "korvo/system-snapshot.json");
    EXPECT_EQ(loaded, Value::object()) << c.name;
    EXPECT_TRUE(is_first_run(loaded)) << c.name;
  }
}

// Valid JSON that is not an object logs exactly one warning naming its kind, while invalid JSON
// and an object log nothing.
TEST(LoadSnapshot, ValidJsonThatIsNoObjectIsReportedOnce) {
  struct Case {
    const char* content;
    const char* kind;
  };
  const Case cases[] = {{"[1, 2]", "list"}, {"\"x\"", "string"}, {"null", "null"}, {"7", "number"}};
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path path = dir.write("korvo/system-snapshot.json", c.content);
    log::LogCapture capture;
    EXPECT_EQ(load_snapshot(path), Value::object()) << c.content;
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u) << c.content;
    EXPECT_EQ(records[0].level, log::Level::kWarning);
    EXPECT_EQ(records[0].logger, "veltrane.snapshot");
    EXPECT_EQ(records[0].message, "snapshot " + path.string() + " holds a JSON " + c.kind +
                                      ", not an object; treating it as empty");
  }
  // Invalid JSON and an object stay silent.
  TempDir dir;
  log::LogCapture capture;
  load_snapshot(dir.write("bad.json", "{"));
  load_snapshot(dir.write("good.json", "{}"));
  EXPECT_TRUE(capture.records().empty());
}

// Unlike malformed JSON, these throw rather than load as empty: a directory raises
// IsADirectoryError, and a non-UTF-8 byte inside a string raises UnicodeDecodeError.
TEST(LoadSnapshot, DirectoryAndUndecodableBytesThrow) {
  TempDir dir;
  fs::create_directory(dir / "snap.json");
  EXPECT_THROW(load_snapshot(dir / "snap.json"), IsADirectoryError);
  dir.write("bad.json", "{\"k\": \"\xff\"}");
  EXPECT_THROW(load_snapshot(dir / "bad.json"), UnicodeDecodeError);
}

// Keys are inserted unsorted and include non-ASCII text, infinities, NaN, and 1.0 beside 42, so
// the writer's ordering, escaping and number forms all show in the bytes.
Value sample_document() {
  const double inf = std::numeric_limits<double>::infinity();
  Value doc = Value::object();
  doc["zeta"] = Value::object();
  doc["zeta"]["b"] = Value::array({1, 2.5, Value::object()});
  doc["zeta"]["a"] = Value::array();
  doc["\xc3\xa9t\xc3\xa9"] = 1;
  doc["alpha"] = "caf\xc3\xa9 \xf0\x9f\x98\x80";
  doc["nums"] = Value::object();
  doc["nums"]["small"] = 1e-05;
  doc["nums"]["one"] = 1.0;
  doc["nums"]["ninf"] = -inf;
  doc["nums"]["nan"] = std::nan("");
  doc["nums"]["int"] = 42;
  doc["nums"]["inf"] = inf;
  doc["nums"]["big"] = 1e16;
  doc["flags"] = Value::array({true, false, nullptr});
  doc["Upper"] = "x";
  return doc;
}

// Keys sort by byte value, so "Upper" comes first and the key starting with byte 0xC3 comes last.
// Non-ASCII is escaped, with the emoji as a surrogate pair. 1.0 keeps its ".0", 1e16 prints as
// 1e+16, the infinities and NaN print as bare words, and there is no trailing newline.
constexpr char kSampleBytes[] =
    "{\n"
    "  \"Upper\": \"x\",\n"
    "  \"alpha\": \"caf\\u00e9 \\ud83d\\ude00\",\n"
    "  \"flags\": [\n"
    "    true,\n"
    "    false,\n"
    "    null\n"
    "  ],\n"
    "  \"nums\": {\n"
    "    \"big\": 1e+16,\n"
    "    \"inf\": Infinity,\n"
    "    \"int\": 42,\n"
    "    \"nan\": NaN,\n"
    "    \"ninf\": -Infinity,\n"
    "    \"one\": 1.0,\n"
    "    \"small\": 1e-05\n"
    "  },\n"
    "  \"zeta\": {\n"
    "    \"a\": [],\n"
    "    \"b\": [\n"
    "      1,\n"
    "      2.5,\n"
    "      {}\n"
    "    ]\n"
    "  },\n"
    "  \"\\u00e9t\\u00e9\": 1\n"
    "}";

// The parent folders are created by save. After loading, the float and integer kinds survive,
// which lets the second save reproduce the same bytes.
TEST(SaveSnapshot, WritesSortedAsciiJsonThatLoadsBackExactly) {
  TempDir dir;
  fs::path path = dir / "data/korvo/system-snapshot.json";  // ancestors do not exist yet
  save_snapshot(path, sample_document());
  EXPECT_EQ(dir.read("data/korvo/system-snapshot.json"), kSampleBytes);
  EXPECT_TRUE(temp_files(path.parent_path()).empty());

  Value loaded = load_snapshot(path);
  EXPECT_EQ(loaded["alpha"], "caf\xc3\xa9 \xf0\x9f\x98\x80");
  EXPECT_TRUE(loaded["nums"]["one"].is_number_float());
  EXPECT_TRUE(loaded["nums"]["int"].is_number_integer());
  EXPECT_TRUE(std::isinf(loaded["nums"]["inf"].get<double>()) &&
              loaded["nums"]["inf"].get<double>() > 0);
  EXPECT_TRUE(std::isinf(loaded["nums"]["ninf"].get<double>()) &&
              loaded["nums"]["ninf"].get<double>() < 0);
  EXPECT_TRUE(std::isnan(loaded["nums"]["nan"].get<double>()));

  // What was loaded saves to the same bytes again.
  save_snapshot(path, loaded);
  EXPECT_EQ(dir.read("data/korvo/system-snapshot.json"), kSampleBytes);
}

// The mode is 0600 under umask 0, 022 and 077. The umask is restored right after the save so later
// code is unaffected. An empty object is written as compact "{}".
TEST(SaveSnapshot, FileIsOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    TempDir dir;
    mode_t old = ::umask(mask);
    save_snapshot(dir / "snap.json", Value::object());
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat((dir / "snap.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "umask " << mask;
    EXPECT_EQ(dir.read("snap.json"), "{}");
  }
}

// The hook throws at each named step in turn. Each time the old content survives and no temp file
// is left.
TEST(SaveSnapshot, FailureAtAnyStepKeepsThePreviousFileAndLeavesNoTempFile) {
  for (const char* failing : {"create", "write", "flush", "fsync", "rename"}) {
    TempDir dir;
    fs::path path = dir.write("korvo/system-snapshot.json", "{\"previous\": true}");
    Value doc = {{"file_hashes", {{"a", "b"}}}};
    auto hook = [&](std::string_view step) {
      if (step == failing) throw OSError(std::string("injected failure at ") + failing);
    };
    EXPECT_THROW(detail::save_snapshot(path, doc, hook), OSError) << failing;
    EXPECT_EQ(dir.read("korvo/system-snapshot.json"), "{\"previous\": true}") << failing;
    EXPECT_TRUE(temp_files(dir / "korvo").empty()) << failing;
  }
}

// A binary value cannot be written as JSON, so the save throws, and the old "{}" and the folder
// are left as they were.
TEST(SaveSnapshot, ValueJsonCannotHoldFailsWithoutTouchingThePreviousFile) {
  TempDir dir;
  fs::path path = dir.write("snap.json", "{}");
  Value doc = {{"blob", Value::binary({1, 2, 3})}};
  EXPECT_ANY_THROW(save_snapshot(path, doc));
  EXPECT_EQ(dir.read("snap.json"), "{}");
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

// A replaced file uses two-space indentation with no trailing newline.
TEST(SaveSnapshot, ReplacesAnExistingSnapshot) {
  TempDir dir;
  fs::path path = dir.write("snap.json", "{\"old\": 1}");
  save_snapshot(path, {{"new", 2}});
  EXPECT_EQ(dir.read("snap.json"), "{\n  \"new\": 2\n}");
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

// file_hashes must exist and be truthy. null, false, 0, 0.0, "", [] and {} all count as a first
// run, while a non-empty map or even the string "x" counts as a previous run. A snapshot that is
// not an object is always a first run.
TEST(IsFirstRun, OnlyARecordedNonEmptyHashMapCountsAsAPreviousRun) {
  struct Case {
    Value snap;
    bool first;
  };
  const Case cases[] = {
      {Value::object(), true},
      {{{"other", 1}}, true},
      {{{"file_hashes", nullptr}}, true},
      {{{"file_hashes", false}}, true},
      {{{"file_hashes", 0}}, true},
      {{{"file_hashes", 0.0}}, true},
      {{{"file_hashes", ""}}, true},
      {{{"file_hashes", Value::array()}}, true},
      {{{"file_hashes", Value::object()}}, true},
      {{{"file_hashes", {{"a.py", "00"}}}}, false},
      {{{"file_hashes", "x"}}, false},
      {Value::array({1}), true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_first_run(c.snap), c.first) << c.snap.dump();
}

// Results follow the input order, and duplicates are kept. Unchanged files drop out. The missing
// file and the folder drop out because they hash to null, even with a prior entry. With an empty
// prior, every readable path is reported. A deleted file that comes back with new content is
// reported again.
TEST(ChangedFiles, ReportsNewAndChangedReadableFilesInPathOrder) {
  TempDir dir;
  fs::path same = dir.write("same.txt", "unchanged");
  fs::path edited = dir.write("edited.txt", "new text");
  fs::path fresh = dir.write("fresh.txt", "never seen");
  fs::path gone = dir / "gone.txt";
  fs::path folder = dir / "folder";
  fs::create_directory(folder);

  Value prior = Value::object();
  prior[same.string()] = *file_hash(same);
  prior[edited.string()] = "0000";
  prior[gone.string()] = "1111";
  prior[folder.string()] = "2222";

  std::vector<fs::path> paths = {fresh, same, gone, folder, edited, edited};
  EXPECT_EQ(changed_files(paths, prior),
            (std::vector<std::string>{fresh.string(), edited.string(), edited.string()}));
  EXPECT_EQ(
      changed_files(paths, Value::object()),
      (std::vector<std::string>{fresh.string(), same.string(), edited.string(), edited.string()}));

  // A deleted file comes back: it is reported as changed again.
  dir.write("gone.txt", "back");
  EXPECT_EQ(changed_files({gone}, prior), std::vector<std::string>{gone.string()});
}

// The reported name keeps the "." component exactly as given, with no normalising.
TEST(ChangedFiles, KeysAreThePathsTextUnchanged) {
  TempDir dir;
  dir.write("a.txt", "x");
  fs::path spelled = dir.path() / "." / "a.txt";
  EXPECT_EQ(changed_files({spelled}, Value::object()), std::vector<std::string>{spelled.string()});
}

}  // namespace
}  // namespace veltrane::snapshot
