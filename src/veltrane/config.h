#pragma once
// The TOML configuration: `load` reads one file into a VeltraneConfig with its LLMConfig,
// SourceSpec and DeadlineSpec records, and exposes the ledger switch and [thresholds] as a
// settings provider.
//
// No value is converted or type-checked at load time: each record keeps, per field, the TOML
// node the file gave (a quoted date stays a string, a local date stays a date). The typed
// accessors apply the field's default when the key is absent and throw veltrane::TypeError when
// the stored node has another kind, so only the reader of a badly typed field fails. `get` gives
// the raw node (nullptr when the file did not give the field).
#include <toml++/toml.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltrane/adapters/adapters.h"
#include "veltrane/base/error.h"
#include "veltrane/base/value.h"

namespace veltrane::config {

// The TOML reader's error: its own description followed by " (at line L, column C)". A number
// token that the reader quotes is left out, since an unquoted key could be one.
VELTRANE_ERROR_TYPE(TOMLDecodeError, ValueError);

// A parsed TOML value shared between records; copies of a record share it (nothing mutates it).
using NodePtr = std::shared_ptr<const toml::node>;

// A deep copy of a node (source positions are not kept).
NodePtr copy_node(const toml::node& node);

// A node as a record value: strings, numbers, booleans, arrays and tables as such, dates and
// times as their ISO text; nullptr as null.
Value node_to_value(const toml::node* node);

class LLMConfig {
 public:
  // Every field at its default.
  LLMConfig() = default;
  // From a table; keys that are not fields of the record are dropped.
  explicit LLMConfig(const toml::table& raw);

  std::string provider() const;          // "anthropic"
  std::string api_key() const;           // ""
  std::string api_key_env() const;       // ""
  std::string model() const;             // "claude-sonnet-4-6"
  std::int64_t max_tokens() const;       // 4096
  std::int64_t timeout_seconds() const;  // 120
  const toml::node* get(std::string_view field) const;

  // The variable named by api_key_env when that name is non-empty (empty when the variable is
  // unset or empty; api_key is then ignored), else api_key. Reads the environment at each call.
  std::string resolve_key() const;

 private:
  toml::table fields_;
};

class SourceSpec {
 public:
  SourceSpec() = default;
  explicit SourceSpec(const toml::table& raw);

  std::string name() const;     // ""
  std::string url() const;      // ""
  std::string key_env() const;  // ""
  bool enabled() const;         // true
  const toml::node* get(std::string_view field) const;

 private:
  toml::table fields_;
};

// A configured deadline as the deadline computation reads it: exactly five keys, in the order
// key, label, kind, action, then day_of_month when kind is exactly "monthly", else due. Values
// are the record's nodes unchanged (a local date stays a toml::date); an absent field stands as
// a null NodePtr under its key.
struct DeadlineEntry {
  std::vector<std::pair<std::string, NodePtr>> items;

  bool contains(std::string_view key) const;
  // The value under `key`; nullptr when the key is missing or its value is null.
  const toml::node* get(std::string_view key) const;
};

class DeadlineSpec {
 public:
  DeadlineSpec() = default;
  explicit DeadlineSpec(const toml::table& raw);

  std::string key() const;                 // ""
  std::string label() const;               // ""
  std::string kind() const;                // "fixed"
  const toml::node* due() const;           // optional: nullptr when absent
  const toml::node* day_of_month() const;  // optional: nullptr when absent
  std::string action() const;              // ""
  const toml::node* get(std::string_view field) const;

  DeadlineEntry as_dict() const;

 private:
  toml::table fields_;
};

class ConfigSettingsProvider;

// [thresholds] in file order.
using Thresholds = std::vector<std::pair<std::string, NodePtr>>;

class VeltraneConfig {
 public:
  // Every field at its default.
  VeltraneConfig() = default;

  std::string repo_root() const;                   // "."
  std::string changelog_path() const;              // "CHANGELOG.md"
  std::vector<std::string> log_globs() const;      // {"logs/*.log"}
  std::vector<std::string> tracked_files() const;  // {}
  std::string output_dir() const;                  // "data/veltrane"
  std::int64_t schedule_seconds() const;           // 43200
  const toml::node* ledger_enabled() const;        // nullptr when absent; any kind
  const Thresholds& thresholds() const { return thresholds_; }
  const LLMConfig& llm() const { return llm_; }
  const std::vector<SourceSpec>& sources() const { return sources_; }
  const std::vector<DeadlineSpec>& deadlines() const { return deadlines_; }
  std::string target_description() const;          // ""
  std::string domain_context() const;              // ""
  std::vector<std::string> env_allowlist() const;  // {}
  // Raw node of a top-level scalar or array field (not llm, sources, deadlines, thresholds).
  const toml::node* get(std::string_view field) const;

  // A new provider holding a snapshot of ledger_enabled and the thresholds.
  std::shared_ptr<ConfigSettingsProvider> settings_provider() const;

 private:
  friend VeltraneConfig build_config(const toml::table& doc);

  toml::table fields_;
  Thresholds thresholds_;
  LLMConfig llm_;
  std::vector<SourceSpec> sources_;
  std::vector<DeadlineSpec> deadlines_;
};

// Reads and parses the file (used as given: relative to the working directory, no ~ expansion).
// Throws FileNotFoundError / IsADirectoryError / OSError from the file system, TOMLDecodeError
// for invalid TOML or UTF-8, TypeError when llm, a sources or deadlines element, sources,
// deadlines or thresholds has a shape that cannot be read.
VeltraneConfig load(const std::filesystem::path& path);

// The settings KORVO_LEDGER_ENABLED (ledger_enabled as a boolean, by truth value) and each
// [thresholds] key unconverted; a thresholds key of the same name wins.
class ConfigSettingsProvider : public adapters::SettingsProvider {
 public:
  explicit ConfigSettingsProvider(const VeltraneConfig& config);
  const toml::node* get(std::string_view name) const override;
  const toml::table& settings() const { return settings_; }

 private:
  toml::table settings_;
};

}  // namespace veltrane::config
