#pragma once
// Reading the process environment by a name that comes from configuration.
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::environ {

// The variable's value, or nullopt when it is unset. A name holding "=" or a NUL can name no
// variable (getenv would cut it at the NUL or match past the "="), so it reads as unset.
std::optional<std::string> get(std::string_view name);

}  // namespace veltrane::environ
