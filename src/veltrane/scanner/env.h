#pragma once
// The target's feature switches, read from the allow-listed lines of its .env file.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrane/base/value.h"

namespace veltrane::scanner {

inline constexpr std::array<std::string_view, 8> ENV_ALLOWLIST = {
    "PELLAM_ONCHAIN_ADJUST_ENABLED",
    "PELLAM_ONCHAIN_INFLUENCE_ENABLED",
    "PELLAM_BEAR_ENRICHMENT_ENABLED",
    "PELLAM_BACKFILL_ENABLED",
    "PELLAM_MOMENTUM_PROFIT_EXIT_ENABLED",
    "PELLAM_RESEARCH_GATE_MODIFIER_ENABLED",
    "PELLAM_STAGE1_5_ENABLED",
    "PELLAM_MAX_NET_DIRECTIONAL",
};

struct GrepEnvOptions {
  // Names to accept; nullopt selects ENV_ALLOWLIST (an empty list accepts none).
  std::optional<std::vector<std::string>> allowlist;
};

// The kill-switch map: accepted flag name -> its value as text, in order of first occurrence
// (a later line replaces the value in place). A missing file gives an empty map; bytes that are
// not UTF-8 are read as U+FFFD. A directory or denied access throws.
Value grep_env(const std::filesystem::path& env_path, const GrepEnvOptions& options = {});

}  // namespace veltrane::scanner
