/*
 * Checks how the scanner reads a .env file. It covers the built-in allow-list of flag names, and
 * grep_env, which returns a JSON object mapping each allow-listed name found in the file to its
 * value as text. The case table pins the parsing rules one line form at a time. Each case rewrites
 * .env in one temporary directory and compares the dumped object as text, so key order is part of
 * what is checked. The later tests cover the default list against a caller-given list, and what a
 * missing file, a directory or a path holding a NUL does.
 */
#include "veltrane/scanner/env.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "veltrane/base/error.h"

namespace veltrane::scanner {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The allow-list is an ordered sequence, and comparing it as a vector checks both the names and
// their order, so adding or reordering a flag means changing this list too.
TEST(EnvAllowlist, HoldsTheEightTargetFlagsInOrder) {
  const std::vector<std::string_view> expected = {
      "PELLAM_ONCHAIN_ADJUST_ENABLED",
      "PELLAM_ONCHAIN_INFLUENCE_ENABLED",
      "PELLAM_BEAR_ENRICHMENT_ENABLED",
      "PELLAM_BACKFILL_ENABLED",
      "PELLAM_MOMENTUM_PROFIT_EXIT_ENABLED",
      "PELLAM_RESEARCH_GATE_MODIFIER_ENABLED",
      "PELLAM_STAGE1_5_ENABLED",
      "PELLAM_MAX_NET_DIRECTIONAL",
  };
  EXPECT_EQ(std::vector<std::string_view>(ENV_ALLOWLIST.begin(), ENV_ALLOWLIST.end()), expected);
}

// Each case: the .env content and the kill-switch map it gives under allow-list {A, B, C}, as
// one-line JSON (order matters).
TEST(GrepEnv, ReadsFlagLinesAsTheTargetWritesThem) {
  struct Case {
    const char* name;
    std::string content;
    const char* expected;
  };
  // Expected results are compared as dumped text, which pins key order and escaping as well as the
  // values; with the list {A, B, C}, the "AB" line shows that a name must match whole, not by
  // prefix.
  const Case cases[] = {
      {"plain", "A=1\nB=true\n", R"({"A":"1","B":"true"})"},
      {"comments, blanks and lines without =", "# A=1\n   # B=2\n\n  \nC\nA=3\n", R"({"A":"3"})"},
      {"spaces around = and double quotes", "  A  =  \"on\"  \n", R"({"A":"on"})"},
      {"nothing after =", "A=\n", R"({"A":""})"},
      {"only the first = splits", "A=x=y\n", R"({"A":"x=y"})"},
      {"spaces inside quotes stay", "A=\" padded \"\n", R"({"A":" padded "})"},
      {"single quotes around double quotes", "A='\"word\"'\n", R"({"A":"\"word\""})"},
      {"unmatched quotes both stripped", "A=\"value'\n", R"({"A":"value"})"},
      {"every quote at the ends", "A=\"\"x\"\"\"\n", R"({"A":"x"})"},
      {"# after the value is kept", "A=1 # note\n", R"({"A":"1 # note"})"},
      {"export prefix is not read", "export A=1\n", R"({})"},
      {"names compare case-sensitively", "a=1\nA =2\n", R"({"A":"2"})"},
      {"names outside the list are ignored", "D=1\nAB=2\n", R"({})"},
      {"later value wins, first place kept", "B=1\nA=2\nB=3\n", R"({"B":"3","A":"2"})"},
      {"CR line ends", "A=1\rB=2\rC=3", R"({"A":"1","B":"2","C":"3"})"},
      {"CR LF line ends", "A=1\r\nB=2\r\n", R"({"A":"1","B":"2"})"},
      {"tabs and Unicode white space stripped", "\tA\t=\xc2\xa0yes\xe3\x80\x80\n",
       R"({"A":"yes"})"},
      {"values stay text", "A=0\nB=1.50\nC=False\n", R"({"A":"0","B":"1.50","C":"False"})"},
      {"undecodable byte spares the other flags", "A=\xff\nB=ok\n\xfe\xfe\nC=1\n",
       "{\"A\":\"\xef\xbf\xbd\",\"B\":\"ok\",\"C\":\"1\"}"},
  };
  // One directory serves every case; each round writes .env again before reading it, so a case
  // only ever sees its own content.
  TempDir dir;
  for (const Case& c : cases) {
    fs::path env = dir.write(".env", c.content);
    // The allow-list is passed through a designated initializer on the options struct, and a given
    // list fully decides which names are kept.
    Value flags = grep_env(env, {.allowlist = std::vector<std::string>{"A", "B", "C"}});
    EXPECT_EQ(flags.dump(), c.expected) << c.name;
  }
}

TEST(GrepEnv, DefaultAllowlistAndEmptyAllowlist) {
  TempDir dir;
  fs::path env = dir.write(".env",
                           "PELLAM_BACKFILL_ENABLED=false\n"
                           "OTHER_SECRET=hunter2\n"
                           "PELLAM_MAX_NET_DIRECTIONAL=3\n");
  // With no options the built-in list applies, so the line whose name is not on it is dropped and
  // the two flags come back in file order.
  EXPECT_EQ(grep_env(env).dump(),
            R"({"PELLAM_BACKFILL_ENABLED":"false","PELLAM_MAX_NET_DIRECTIONAL":"3"})");
  // An explicitly empty list is not the same as leaving the list out: it matches nothing and gives
  // an empty object.
  EXPECT_EQ(grep_env(env, {.allowlist = std::vector<std::string>{}}).dump(), "{}");
  // A given list replaces the built-in one.
  EXPECT_EQ(grep_env(env, {.allowlist = std::vector<std::string>{"OTHER_SECRET"}}).dump(),
            R"({"OTHER_SECRET":"hunter2"})");
}

TEST(GrepEnv, MissingFileIsEmptyAndADirectoryThrows) {
  TempDir dir;
  // A missing file is read as a file with no flags and raises nothing.
  EXPECT_EQ(grep_env(dir / ".env").dump(), "{}");
  fs::create_directory(dir / ".env");
  // A directory at the same path is an error, unlike a missing file, and raises IsADirectoryError.
  EXPECT_THROW(grep_env(dir / ".env"), IsADirectoryError);
}

TEST(GrepEnv, PathHoldingANulIsRaised) {
  TempDir dir;
  dir.write(".env", "KORVO_KILL=1\n");
  // The length constructor keeps the embedded NUL, 12 bytes in all ("/.env", the NUL, ".local");
  // the call must raise OSError and must not stop at the NUL and read the real .env written just
  // above.
  EXPECT_THROW(grep_env(dir.path().string() + std::string("/.env\0.local", 12)), OSError);
}

}  // namespace
}  // namespace veltrane::scanner
