/*
 * Reads an environment variable by a configured name, treating names that cannot name a variable
 * as unset and copying the value out.
 */
#include "veltrane/base/environ.h"

#include <cstdlib>

namespace veltrane::environ {

std::optional<std::string> get(std::string_view name) {
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace veltrane::environ
