#pragma once
// Source-health probes over HTTP: one authorised GET per configured data source, judged by the
// status of the answer alone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrane/adapters/adapters.h"
#include "veltrane/base/value.h"
#include "veltrane/config.h"

namespace veltrane::adapters {

inline constexpr std::string_view STATUS_OK = "ok";
inline constexpr std::string_view STATUS_AUTH_FAIL = "auth_fail";
inline constexpr std::string_view STATUS_ERROR = "error";
inline constexpr std::string_view STATUS_NO_KEY = "no_key";
inline constexpr std::string_view STATUS_DISABLED = "disabled";

// One probed source: {name, status, http (status code or null), detail}.
Value source_health_record(std::string_view name, std::string_view status, std::optional<long> http,
                           std::string_view detail);

struct GenericHttpSourceHealthOptions {
  // Seconds allowed for the connection and for each wait for data.
  std::int64_t timeout = 15;
};

class GenericHttpSourceHealth : public SourceHealthProvider {
 public:
  explicit GenericHttpSourceHealth(std::vector<config::SourceSpec> sources = {},
                                   const GenericHttpSourceHealthOptions& options = {});

  // One record per source, in order, each also logged as a SOURCE_HEALTH line. A source never
  // makes this fail.
  std::vector<Value> probe_all() override;

 private:
  Value probe_one(const config::SourceSpec& spec) const;

  std::vector<config::SourceSpec> sources_;
  std::int64_t timeout_;
};

namespace detail {
// A URL fit to stand in for a source's name: without user-info, query and fragment.
std::string url_for_display(std::string_view url);
}  // namespace detail

}  // namespace veltrane::adapters
