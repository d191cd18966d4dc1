/*
 * Tests config::load and the VeltraneConfig it returns by writing TOML text into a temporary
 * directory and reading it back through the accessors. The tests cover defaults, dropped unknown
 * keys, and empty values read as absent. They also check the shapes that make loading throw
 * TypeError, and that a mistyped field throws only when a typed read asks for it. Further tests
 * cover threshold key order, key lookup from the environment, the five-key deadline dictionary,
 * and the settings provider snapshot built from ledger_enabled and thresholds. File-system and
 * parse errors must reach the caller with a position but without echoing values, and loading must
 * write no log record.
 */
#include "veltrane/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "veltrane/base/log.h"

namespace veltrane::config {
namespace {

using veltrane::testing::ScopedEnv;
using veltrane::testing::TempDir;

// Writes the text as veltrane.toml inside dir and loads that path, so every test goes through
// load's real file reading. The file lives only as long as dir.
VeltraneConfig load_text(const TempDir& dir, std::string_view toml_text) {
  return load(dir.write("veltrane.toml", toml_text));
}

// Collects threshold names in the order the Thresholds container yields its name/value pairs, so
// order tests can compare plain string vectors.
std::vector<std::string> names(const Thresholds& thresholds) {
  std::vector<std::string> out;
  for (const auto& [name, value] : thresholds) out.push_back(name);
  return out;
}

TEST(ConfigLoad, EmptyFileGivesEveryDefault) {
  TempDir dir;
  const VeltraneConfig cfg = load_text(dir, "");
  EXPECT_EQ(cfg.repo_root(), ".");
  EXPECT_EQ(cfg.changelog_path(), "CHANGELOG.md");
  EXPECT_EQ(cfg.log_globs(), std::vector<std::string>{"logs/*.log"});
  EXPECT_TRUE(cfg.tracked_files().empty());
  EXPECT_EQ(cfg.output_dir(), "data/veltrane");
  EXPECT_EQ(cfg.schedule_seconds(), 43200);
  // ledger_enabled has no default value: an absent key gives a null node pointer rather than
  // false, which lets the settings provider leave its switch unset.
  EXPECT_EQ(cfg.ledger_enabled(), nullptr);
  EXPECT_TRUE(cfg.thresholds().empty());
  EXPECT_TRUE(cfg.sources().empty());
  EXPECT_TRUE(cfg.deadlines().empty());
  EXPECT_EQ(cfg.target_description(), "");
  EXPECT_EQ(cfg.domain_context(), "");
  EXPECT_TRUE(cfg.env_allowlist().empty());

  // The llm table has its own defaults. Both api_key and api_key_env default to empty strings, so
  // resolve_key on an empty file yields an empty key.
  const LLMConfig& llm = cfg.llm();
  EXPECT_EQ(llm.provider(), "anthropic");
  EXPECT_EQ(llm.api_key(), "");
  EXPECT_EQ(llm.api_key_env(), "");
  EXPECT_EQ(llm.model(), "claude-sonnet-4-6");
  EXPECT_EQ(llm.max_tokens(), 4096);
  EXPECT_EQ(llm.timeout_seconds(), 120);
}

// Unknown keys are dropped at the top level, in [llm], and in each [[sources]] and [[deadlines]]
// element, so get() on them returns null.
TEST(ConfigLoad, ReadsEveryFieldAndDropsUnknownKeysAtEveryLevel) {
  TempDir dir;
  const VeltraneConfig cfg = load_text(dir, R"(
repo_root = "/srv/target"
changelog_path = "docs/CHANGES.md"
log_globs = ["logs/*.log", "var/*.txt"]
tracked_files = ["bot.py", "VERSION"]
output_dir = "/var/lib/veltrane"
schedule_seconds = 60
ledger_enabled = true
target_description = "a trading bot"
domain_context = """multi
line"""
env_allowlist = ["KILL_SWITCH", "DRY_RUN"]
mystery = 1

[llm]
provider = "openai"
api_key = "sk-file"
api_key_env = "VT_KEY"
model = "gpt-x"
max_tokens = 100
timeout_seconds = 5
temperature = 0.2

[[sources]]
name = "prices"
url = "https://example.test/prices"
key_env = "PRICES_KEY"
enabled = false
retries = 3

[[sources]]
url = "https://example.test/only-url"

[[deadlines]]
key = "tax"
label = "Tax filing"
kind = "fixed"
due = 2026-04-15
action = "file it"
owner = "ops"
)");
  EXPECT_EQ(cfg.repo_root(), "/srv/target");
  EXPECT_EQ(cfg.changelog_path(), "docs/CHANGES.md");
  EXPECT_EQ(cfg.log_globs(), (std::vector<std::string>{"logs/*.log", "var/*.txt"}));
  EXPECT_EQ(cfg.tracked_files(), (std::vector<std::string>{"bot.py", "VERSION"}));
  EXPECT_EQ(cfg.output_dir(), "/var/lib/veltrane");
  EXPECT_EQ(cfg.schedule_seconds(), 60);
  ASSERT_NE(cfg.ledger_enabled(), nullptr);
  EXPECT_EQ(cfg.ledger_enabled()->value<bool>(), true);
  EXPECT_EQ(cfg.target_description(), "a trading bot");
  // A TOML multi-line basic string drops the newline right after its opening quotes, so the value
  // is two lines joined by a single newline.
  EXPECT_EQ(cfg.domain_context(), "multi\nline");
  EXPECT_EQ(cfg.env_allowlist(), (std::vector<std::string>{"KILL_SWITCH", "DRY_RUN"}));
  EXPECT_EQ(cfg.get("mystery"), nullptr);

  EXPECT_EQ(cfg.llm().provider(), "openai");
  EXPECT_EQ(cfg.llm().api_key(), "sk-file");
  EXPECT_EQ(cfg.llm().api_key_env(), "VT_KEY");
  EXPECT_EQ(cfg.llm().model(), "gpt-x");
  EXPECT_EQ(cfg.llm().max_tokens(), 100);
  EXPECT_EQ(cfg.llm().timeout_seconds(), 5);
  EXPECT_EQ(cfg.llm().get("temperature"), nullptr);

  ASSERT_EQ(cfg.sources().size(), 2u);
  const SourceSpec& prices = cfg.sources()[0];
  EXPECT_EQ(prices.name(), "prices");
  EXPECT_EQ(prices.url(), "https://example.test/prices");
  EXPECT_EQ(prices.key_env(), "PRICES_KEY");
  EXPECT_FALSE(prices.enabled());
  EXPECT_EQ(prices.get("retries"), nullptr);
  // The second source sets only url. name and key_env read as empty, enabled reads as true, yet
  // get("enabled") stays null: defaults are supplied on read, not stored as nodes.
  const SourceSpec& only_url = cfg.sources()[1];
  EXPECT_EQ(only_url.name(), "");
  EXPECT_EQ(only_url.url(), "https://example.test/only-url");
  EXPECT_EQ(only_url.key_env(), "");
  EXPECT_TRUE(only_url.enabled());
  EXPECT_EQ(only_url.get("enabled"), nullptr);

  ASSERT_EQ(cfg.deadlines().size(), 1u);
  const DeadlineSpec& tax = cfg.deadlines()[0];
  EXPECT_EQ(tax.key(), "tax");
  EXPECT_EQ(tax.label(), "Tax filing");
  EXPECT_EQ(tax.kind(), "fixed");
  // due keeps the parsed TOML date node as it is. day_of_month was not given and reads as a null
  // pointer.
  ASSERT_NE(tax.due(), nullptr);
  EXPECT_EQ(tax.due()->value<toml::date>(), (toml::date{2026, 4, 15}));
  EXPECT_EQ(tax.day_of_month(), nullptr);
  EXPECT_EQ(tax.action(), "file it");
  EXPECT_EQ(tax.get("owner"), nullptr);
}

// Present-but-empty llm, sources and deadlines (and their elements) read as absent.
TEST(ConfigLoad, EmptyValuesCountAsAbsent) {
  // Each case is the TOML text plus the number of sources and deadlines that must survive loading.
  struct Case {
    const char* toml;
    std::size_t sources;
    std::size_t deadlines;
  };
  // Falsy scalars, empty arrays and empty tables given for llm, sources, deadlines or thresholds
  // act as if the key were missing. Inside a sources or deadlines array, each empty or falsy
  // element still yields one spec with every field defaulted, which is why the last two cases keep
  // counts of four and two.
  const Case cases[] = {
      {"llm = false", 0, 0},
      {"llm = 0", 0, 0},
      {"llm = \"\"", 0, 0},
      {"llm = []", 0, 0},
      {"[llm]", 0, 0},
      {"llm = {}\nsources = []\ndeadlines = false", 0, 0},
      {"sources = 0\ndeadlines = \"\"\nthresholds = false", 0, 0},
      {"sources = [{}, false, 0, \"\"]", 4, 0},
      {"deadlines = [[], {}]", 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    TempDir dir;
    const VeltraneConfig cfg = load_text(dir, c.toml);
    EXPECT_EQ(cfg.llm().provider(), "anthropic");
    EXPECT_EQ(cfg.llm().max_tokens(), 4096);
    // A null provider node shows the default came from code: nothing was stored for the empty llm
    // value.
    EXPECT_EQ(cfg.llm().get("provider"), nullptr);
    EXPECT_TRUE(cfg.thresholds().empty());
    ASSERT_EQ(cfg.sources().size(), c.sources);
    for (const SourceSpec& s : cfg.sources()) {
      EXPECT_EQ(s.name(), "");
      EXPECT_TRUE(s.enabled());
    }
    ASSERT_EQ(cfg.deadlines().size(), c.deadlines);
    for (const DeadlineSpec& d : cfg.deadlines()) EXPECT_EQ(d.kind(), "fixed");
  }
}

// Non-empty values of the wrong shape fail at load with TypeError. For llm this means a truthy
// scalar or a non-empty list; for sources, a string, a bare table, or a list holding a non-table
// element; for deadlines, a number or a list of non-tables. thresholds must be a table or a list
// of two-element pairs whose first element is a string.
TEST(ConfigLoad, ShapesThatCannotBeReadFailTheLoad) {
  const char* cases[] = {
      "llm = \"anthropic\"",
      "llm = 1",
      "llm = [1]",
      "sources = \"prices\"",
      "sources = {name = \"x\"}",
      "sources = [{name = \"x\"}, 1]",
      "sources = [\"x\"]",
      "deadlines = 5",
      "deadlines = [true]",
      "thresholds = 5",
      "thresholds = \"ab\"",
      "thresholds = [1, 2]",
      "thresholds = [[\"a\", 1, 2]]",
      "thresholds = [[1, 2]]",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    TempDir dir;
    EXPECT_THROW(load_text(dir, text), TypeError);
  }
}

// No type is checked at load time: each field keeps the parsed node and only a typed read of
// a mistyped field fails.
TEST(ConfigLoad, KeepsValuesOfUnexpectedTypesUntilRead) {
  TempDir dir;
  const VeltraneConfig cfg = load_text(dir, R"(
repo_root = 7
log_globs = "logs/*.log"
schedule_seconds = "soon"
ledger_enabled = "no"
[llm]
api_key = "sk-do-not-leak"
max_tokens = "4096"
timeout_seconds = 1.5
[[sources]]
enabled = "yes"
[[deadlines]]
due = "2026-04-15"
day_of_month = "15"
)");
  // repo_root holds an integer node: get returns it unchanged, while the typed repo_root() read in
  // the lambdas below throws.
  ASSERT_NE(cfg.get("repo_root"), nullptr);
  EXPECT_EQ(cfg.get("repo_root")->value<std::int64_t>(), 7);
  EXPECT_EQ(cfg.ledger_enabled()->value<std::string>(), "no");
  EXPECT_EQ(cfg.llm().get("max_tokens")->value<std::string>(), "4096");
  EXPECT_TRUE(cfg.llm().get("timeout_seconds")->is_floating_point());
  EXPECT_EQ(cfg.sources()[0].get("enabled")->value<std::string>(), "yes");
  EXPECT_TRUE(cfg.deadlines()[0].due()->is_string());
  EXPECT_EQ(cfg.deadlines()[0].day_of_month()->value<std::string>(), "15");

  // Each lambda makes one typed read of a mistyped field. Running them one at a time keeps a throw
  // from one read from hiding whether the others throw.
  const std::vector<std::function<void()>> reads = {
      [&] { (void)cfg.repo_root(); },
      [&] { (void)cfg.log_globs(); },
      [&] { (void)cfg.schedule_seconds(); },
      [&] { (void)cfg.llm().max_tokens(); },
      [&] { (void)cfg.llm().timeout_seconds(); },
      [&] { (void)cfg.sources()[0].enabled(); },
  };
  for (std::size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(i);
    try {
      reads[i]();
      // Reaching this line means the read succeeded, which is itself a failure for these mistyped
      // fields.
      ADD_FAILURE() << "no TypeError";
    } catch (const TypeError& e) {
      // The TypeError text must not contain the api_key value loaded from the same file, even for
      // the reads in the same llm table.
      EXPECT_EQ(std::string(e.what()).find("sk-do-not-leak"), std::string::npos) << e.what();
    }
  }
  // Correctly typed neighbours still read.
  EXPECT_EQ(cfg.llm().api_key(), "sk-do-not-leak");
  // changelog_path was never set, so it still falls back to its default beside the mistyped
  // fields.
  EXPECT_EQ(cfg.changelog_path(), "CHANGELOG.md");
}

// Threshold keys are listed in file order, not sorted, and each value keeps its TOML kind. A
// quoted number stays a string, a dotted key becomes a table under its first segment, and a later
// [thresholds.later] header appends one more table entry.
TEST(ConfigLoad, ThresholdsKeepFileOrderAndTomlKinds) {
  TempDir dir;
  const VeltraneConfig cfg = load_text(dir, R"(
ledger_enabled = false
[thresholds]
ZETA = 1
PELLAM_KORVO_EDGE_SAMPLE_FLOOR = "25"
alpha = 0.5
sub = { b = 2, a = 1 }
Middle = true
dotted.k = 1
when = 2026-01-31
list = [1, "two"]
[thresholds.later]
x = 1
)");
  EXPECT_EQ(names(cfg.thresholds()),
            (std::vector<std::string>{"ZETA", "PELLAM_KORVO_EDGE_SAMPLE_FLOOR", "alpha", "sub",
                                      "Middle", "dotted", "when", "list", "later"}));
  const auto& t = cfg.thresholds();
  EXPECT_EQ(t[0].second->value<std::int64_t>(), 1);
  EXPECT_EQ(t[1].second->value<std::string>(), "25");
  EXPECT_EQ(t[2].second->value<double>(), 0.5);
  ASSERT_TRUE(t[3].second->is_table());
  // The inline table sub holds b and a; only its size is checked here, so no inner order is
  // asserted.
  EXPECT_EQ(t[3].second->as_table()->size(), 2u);
  EXPECT_EQ(t[4].second->value<bool>(), true);
  EXPECT_TRUE(t[5].second->is_table());
  EXPECT_EQ(t[6].second->value<toml::date>(), (toml::date{2026, 1, 31}));
  EXPECT_TRUE(t[7].second->is_array());
  EXPECT_TRUE(t[8].second->is_table());
}

// A key takes its place where it first appears, even when its table is only named by a deeper
// header or defined in full further down.
TEST(ConfigLoad, ThresholdsKeyTakesThePlaceOfItsFirstAppearance) {
  struct Case {
    const char* toml;
    std::vector<std::string> expected;
  };
  // In the second case, p is first named by the [thresholds.p.q] header, so it stays ahead of a
  // even though [thresholds.p] is defined after a. In the fourth, a.x places a between b and c,
  // and a.y adds to that same entry rather than creating a new one.
  const Case cases[] = {
      {"[thresholds.z]\nx = 1\n[thresholds]\na = 1\n", {"z", "a"}},
      {"[thresholds.p.q]\nx = 1\n[thresholds]\na = 1\n[thresholds.p]\ny = 2\n", {"p", "a"}},
      {"[thresholds.x.y]\n[thresholds.w]\n[thresholds.x]\n", {"x", "w"}},
      {"[thresholds]\nb = 1\na.x = 1\nc = 1\na.y = 2\n", {"b", "a", "c"}},
      {"[thresholds]\nz = 1\n[[thresholds.arr]]\n[thresholds.m]\n[[thresholds.arr]]\n",
       {"z", "arr", "m"}},
      {"thresholds = { b = 1, a = { y = 1 }, c = 2 }\n", {"b", "a", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    TempDir dir;
    EXPECT_EQ(names(load_text(dir, c.toml).thresholds()), c.expected);
  }
}

TEST(ConfigLoad, ThresholdsGivenAsPairsReadInOrder) {
  TempDir dir;
  // In the pair form, a repeated name keeps the place of its first pair but takes the value of its
  // last: b stays first and holds 3 from the third pair.
  const VeltraneConfig cfg = load_text(dir, R"(thresholds = [["b", 1], ["a", "x"], ["b", 3]])");
  EXPECT_EQ(names(cfg.thresholds()), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(cfg.thresholds()[0].second->value<std::int64_t>(), 3);
}

// A missing path surfaces as FileNotFoundError, whose message is an errno-style text with the path
// in single quotes. A directory path throws IsADirectoryError instead of being read.
TEST(ConfigLoad, FileSystemErrorsReachTheCaller) {
  TempDir dir;
  const auto missing = dir / "absent.toml";
  try {
    load(missing);
    FAIL() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()),
              "[Errno 2] No such file or directory: '" + missing.string() + "'");
  }
  EXPECT_THROW(load(dir.path()), IsADirectoryError);
}

TEST(ConfigLoad, InvalidTomlReportsTheReaderErrorWithItsPosition) {
  struct Case {
    const char* bytes;
    const char* position;
  };
  // The malformed inputs are a missing value, a duplicate key, a byte that is not valid UTF-8, an
  // unterminated string, and integers too large to fit. Each case is paired with the start of the
  // position suffix its message must carry.
  const Case cases[] = {
      {"repo_root = \".\"\nmax = \n", "(at line 2, column "},
      {"a = 1\na = 2\n", "(at line 2, column "},
      {"name = \"caf\xe9\"\n", "(at line 1, column "},
      {"[llm]\napi_key = \"sk-secret-value\nmodel = \"m\"\n", "(at line 2, column "},
      // The reader quotes a number token that does not fit; a key written unquoted is one.
      {"[llm]\napi_key = 123456789012345678901234567890\n", "(at line 2, column "},
      {"[llm]\napi_key = 0x123456789abcdef0123456789\n", "(at line 2, column "},
      {"[llm]\napi_key = -123456789012345678901234567890\n", "(at line 2, column "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    TempDir dir;
    try {
      load_text(dir, c.bytes);
      ADD_FAILURE() << "no error";
    } catch (const TOMLDecodeError& e) {
      const std::string what = e.what();
      // The message must carry the line and column but neither the api_key text nor the digits of
      // an oversized number. The error also reports its type name as TOMLDecodeError.
      EXPECT_NE(what.find(c.position), std::string::npos) << what;
      EXPECT_EQ(what.find("sk-secret"), std::string::npos) << what;
      EXPECT_EQ(what.find("123456789"), std::string::npos) << what;
      EXPECT_STREQ(e.type_name(), "TOMLDecodeError");
    }
  }
}

// Whenever api_key_env is non-empty, resolve_key reads the variable it names. An unset or empty
// variable then gives an empty key rather than falling back to api_key. Only an absent or empty
// api_key_env returns api_key unchanged, surrounding spaces included.
TEST(LLMConfig, ResolveKeyReadsTheNamedVariableAtEachCall) {
  struct Case {
    const char* toml;
    const char* env_value;  // value of VELTRANE_TEST_KEY; nullptr = unset
    const char* expected;
  };
  const Case cases[] = {
      {"[llm]\napi_key = \"sk-file\"\napi_key_env = \"VELTRANE_TEST_KEY\"", nullptr, ""},
      {"[llm]\napi_key = \"sk-file\"\napi_key_env = \"VELTRANE_TEST_KEY\"", "", ""},
      {"[llm]\napi_key = \"sk-file\"\napi_key_env = \"VELTRANE_TEST_KEY\"", "sk-env", "sk-env"},
      {"[llm]\napi_key = \"sk-file\"", "sk-env", "sk-file"},
      {"[llm]\napi_key = \"sk-file\"\napi_key_env = \"\"", "sk-env", "sk-file"},
      {"[llm]\napi_key = \" sk-file \"", nullptr, " sk-file "},
      {"", "sk-env", ""},
      // No variable can carry these names, so nothing is found (a C lookup would stop at the
      // NUL, or match "NAME=a" against the entry NAME=a=...).
      {"[llm]\napi_key = \"sk-file\"\napi_key_env = \"VELTRANE_TEST_KEY\\u0000X\"", "sk-env", ""},
      {"[llm]\napi_key = \"sk-file\"\napi_key_env = \"VELTRANE_TEST_KEY=a\"", "a=sk-env", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    TempDir dir;
    const VeltraneConfig cfg = load_text(dir, c.toml);
    // The config is loaded before ScopedEnv sets or unsets the variable, so any match proves the
    // lookup happens inside resolve_key.
    ScopedEnv env("VELTRANE_TEST_KEY", c.env_value);
    EXPECT_EQ(cfg.llm().resolve_key(), c.expected);
  }

  TempDir dir;
  const VeltraneConfig cfg = load_text(dir, "[llm]\napi_key_env = \"VELTRANE_TEST_KEY\"");
  ScopedEnv first("VELTRANE_TEST_KEY", "one");
  EXPECT_EQ(cfg.llm().resolve_key(), "one");
  // Overwriting the variable between two calls changes the second result, so the key is looked up
  // again at each call.
  setenv("VELTRANE_TEST_KEY", "two", 1);
  EXPECT_EQ(cfg.llm().resolve_key(), "two");
}

// Renders an entry as key=value pairs in iteration order. A present key with an empty value
// pointer prints as null, strings are quoted, dates print as date:Y-M-D with unpadded month and
// day, integers print plainly, and anything else prints as ?. The trailing space after each pair
// is part of the expected strings.
std::string describe(const DeadlineEntry& entry) {
  std::string out;
  for (const auto& [key, value] : entry.items) {
    out += key + "=";
    if (!value) {
      out += "null";
    } else if (value->is_string()) {
      out += "'" + value->value<std::string>().value() + "'";
    } else if (value->is_date()) {
      const auto d = *value->value<toml::date>();
      out += "date:" + std::to_string(d.year) + "-" + std::to_string(d.month) + "-" +
             std::to_string(d.day);
    } else if (value->is_integer()) {
      out += std::to_string(*value->value<std::int64_t>());
    } else {
      out += "?";
    }
    out += " ";
  }
  return out;
}

TEST(DeadlineSpec, AsDictKeepsFiveKeysInOrder) {
  struct Case {
    const char* fields;
    const char* expected;
  };
  // as_dict yields key, label, kind and action, then a fifth key chosen by kind. That key is
  // day_of_month only when kind is exactly the string monthly, and due otherwise, so the date
  // field not chosen is dropped, as in the third case. A non-string kind, as in the last case,
  // also gets due.
  const Case cases[] = {
      {"", "key='' label='' kind='fixed' action='' due=null "},
      {"kind = \"monthly\"", "key='' label='' kind='monthly' action='' day_of_month=null "},
      {"kind = \"monthly\"\nday_of_month = 15\ndue = 2026-01-01",
       "key='' label='' kind='monthly' action='' day_of_month=15 "},
      {"kind = \"Monthly\"\nday_of_month = 15",
       "key='' label='' kind='Monthly' action='' due=null "},
      {"kind = \"weekly\"\ndue = 2026-03-01",
       "key='' label='' kind='weekly' action='' due=date:2026-3-1 "},
      {"key = \"k\"\nlabel = \"L\"\naction = \"do\"\ndue = \"2026-03-01\"",
       "key='k' label='L' kind='fixed' action='do' due='2026-03-01' "},
      {"kind = 1\nday_of_month = 3", "key='' label='' kind=1 action='' due=null "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    TempDir dir;
    // The extra field x never shows up in the described entry, so unknown keys are not copied into
    // the dictionary.
    const VeltraneConfig cfg = load_text(dir, std::string("[[deadlines]]\nx = 0\n") + c.fields);
    ASSERT_EQ(cfg.deadlines().size(), 1u);
    const DeadlineEntry entry = cfg.deadlines()[0].as_dict();
    EXPECT_EQ(describe(entry), c.expected);
  }
}

// contains reports day_of_month as present for a monthly entry even though get returns a null
// value for it, while due is absent altogether.
TEST(DeadlineSpec, EntryLookupTellsMissingKeyFromNullValue) {
  TempDir dir;
  const VeltraneConfig cfg = load_text(dir, "[[deadlines]]\nkind = \"monthly\"");
  const DeadlineEntry entry = cfg.deadlines()[0].as_dict();
  EXPECT_TRUE(entry.contains("day_of_month"));
  EXPECT_EQ(entry.get("day_of_month"), nullptr);
  EXPECT_FALSE(entry.contains("due"));
  ASSERT_NE(entry.get("kind"), nullptr);
  EXPECT_EQ(entry.get("kind")->value<std::string>(), "monthly");
}

// The provider maps ledger_enabled to the setting KORVO_LEDGER_ENABLED as a boolean taken by
// truthiness. Zero, an empty string, an empty array and an empty table give false. Non-zero
// numbers, non-empty strings (even "false"), non-empty arrays and dates give true. An absent key
// leaves the settings empty.
TEST(ConfigSettingsProvider, LedgerSwitchTakesTheTruthValue) {
  struct Case {
    const char* toml;
    int expected;  // -1 = not set
  };
  const Case cases[] = {
      {"", -1},
      {"ledger_enabled = false", 0},
      {"ledger_enabled = true", 1},
      {"ledger_enabled = 1", 1},
      {"ledger_enabled = 0", 0},
      {"ledger_enabled = 0.0", 0},
      {"ledger_enabled = \"\"", 0},
      {"ledger_enabled = \"false\"", 1},
      {"ledger_enabled = []", 0},
      {"ledger_enabled = [0]", 1},
      {"ledger_enabled = {}", 0},
      {"ledger_enabled = 2026-01-01", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    TempDir dir;
    const auto provider = load_text(dir, c.toml).settings_provider();
    const toml::node* flag = provider->get("KORVO_LEDGER_ENABLED");
    if (c.expected < 0) {
      EXPECT_EQ(flag, nullptr);
      EXPECT_TRUE(provider->settings().empty());
    } else {
      ASSERT_NE(flag, nullptr);
      ASSERT_TRUE(flag->is_boolean());
      EXPECT_EQ(*flag->value<bool>(), c.expected == 1);
    }
  }
}

// Thresholds enter the provider with their TOML kinds untouched, nested tables included. A
// threshold named KORVO_LEDGER_ENABLED replaces the switch derived from ledger_enabled.
TEST(ConfigSettingsProvider, ThresholdsBecomeSettingsUnconverted) {
  TempDir dir;
  const VeltraneConfig cfg = load_text(dir, R"(
ledger_enabled = false
[thresholds]
KORVO_LEDGER_ENABLED = 1
PELLAM_KORVO_EDGE_SAMPLE_FLOOR = "25"
PELLAM_KORVO_HEALTH_ERR_WARN_RATE = 0.07
[thresholds.nested]
a = 1
)");
  const auto provider = cfg.settings_provider();
  const toml::node* flag = provider->get("KORVO_LEDGER_ENABLED");
  ASSERT_NE(flag, nullptr);
  ASSERT_TRUE(flag->is_integer());
  EXPECT_EQ(*flag->value<std::int64_t>(), 1);
  EXPECT_EQ(provider->get("PELLAM_KORVO_EDGE_SAMPLE_FLOOR")->value<std::string>(), "25");
  EXPECT_EQ(provider->get("PELLAM_KORVO_HEALTH_ERR_WARN_RATE")->value<double>(), 0.07);
  ASSERT_TRUE(provider->get("nested")->is_table());
  EXPECT_EQ(provider->get("nested")->as_table()->get("a")->value<std::int64_t>(), 1);
  // Lookups are exact and case-sensitive.
  EXPECT_EQ(provider->get("korvo_ledger_enabled"), nullptr);
  // Keys of a nested table are reachable only through that table, not as top-level names.
  EXPECT_EQ(provider->get("a"), nullptr);

  // The thresholds win over ledger_enabled even when the switch is true.
  TempDir dir2;
  const auto other =
      load_text(dir2, "ledger_enabled = false\n[thresholds]\nKORVO_LEDGER_ENABLED = true")
          .settings_provider();
  EXPECT_EQ(other->get("KORVO_LEDGER_ENABLED")->value<bool>(), true);
}

// Each settings_provider call returns a distinct object with equal settings, whose nodes are
// distinct objects both from the other snapshot's nodes and from the config's own threshold node.
TEST(ConfigSettingsProvider, EachCallMakesAnIndependentSnapshot) {
  TempDir dir;
  const VeltraneConfig cfg = load_text(dir, "ledger_enabled = true\n[thresholds]\nX = 3");
  const auto a = cfg.settings_provider();
  const auto b = cfg.settings_provider();
  EXPECT_NE(a, b);
  EXPECT_EQ(a->settings(), b->settings());
  EXPECT_NE(a->get("X"), b->get("X"));
  EXPECT_NE(a->get("X"), cfg.thresholds()[0].second.get());
}

// Both a load with unknown keys at every level and a load that throws TypeError must leave the
// capture without records.
TEST(ConfigLoad, WritesNoLogLine) {
  veltrane::log::LogCapture capture;
  TempDir dir;
  (void)load_text(dir, "unknown = 1\n[llm]\nodd = 2\n[[sources]]\nx = 1");
  EXPECT_THROW(load_text(dir, "llm = \"x\""), TypeError);
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace veltrane::config
