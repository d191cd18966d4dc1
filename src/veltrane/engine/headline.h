#pragma once
// The one-line body of the legacy push: the most pressing thing of the cycle.
#include <string>

#include "veltrane/base/value.h"

namespace veltrane::engine::detail {

// First of: an expired or critical deadline, the degraded analysis, the number of fix prompts,
// the unavailable reconciled performance, the performance figures. `qv_prompts` is the list
// left after the priority gates; only its length counts.
std::string headline(const Value& scanner_output, bool llm_ok, const Value& qv_prompts);

}  // namespace veltrane::engine::detail
