/*
 * Checks that get returns a variable's value, empty or not, for an exact name only, and nothing
 * for unset or empty names or for names holding '=' or an embedded NUL.
 */
#include "veltrane/base/environ.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace veltrane::environ {
namespace {

TEST(EnvironGet, ReadsOnlyTheVariableOfExactlyThatName) {
  ::setenv("VELTRANE_ENV_A", "B=c", 1);
  ::setenv("VELTRANE_ENV_EMPTY", "", 1);
  ::unsetenv("VELTRANE_ENV_UNSET");
  // expected is nullopt wherever no variable should be found.
  struct Case {
    std::string name;
    std::optional<std::string> expected;
  } cases[] = {
      {"VELTRANE_ENV_A", "B=c"},
      {"VELTRANE_ENV_EMPTY", ""},
      {"VELTRANE_ENV_UNSET", std::nullopt},
      {"", std::nullopt},
      // getenv would find VELTRANE_ENV_A through these names and hand out its value.
      {"VELTRANE_ENV_A=B", std::nullopt},
      {std::string("VELTRANE_ENV_A\0X", 16), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(get(c.name), c.expected) << c.name;
}

}  // namespace
}  // namespace veltrane::environ
