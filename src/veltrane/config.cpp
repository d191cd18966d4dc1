/*
 * Parses one TOML file into a VeltraneConfig whose records each keep an allow-listed table of the
 * raw nodes the file gave, converting nothing up front. `load` reads the bytes and parses them,
 * turning parse failures into TOMLDecodeError, then `build_config` splits the document into the
 * llm table, the sources and deadlines arrays of tables, the plain top-level fields and the
 * ordered thresholds. Typed accessors look a field up on every call, returning the default when it
 * is absent and throwing TypeError when its kind is wrong. ConfigSettingsProvider copies the
 * ledger switch and the thresholds into its own settings table.
 */
#include "veltrane/config.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <sstream>

#include "veltrane/base/environ.h"
#include "veltrane/base/file.h"

namespace veltrane::config {

namespace {

// These arrays are allow-lists for filter_kwargs. A key missing from its list is dropped at
// construction, so its accessor would only ever see nullptr and return the default. A new field
// needs its name added here as well as an accessor.
constexpr std::array<std::string_view, 6> kLLMFields = {
    "provider", "api_key", "api_key_env", "model", "max_tokens", "timeout_seconds"};
constexpr std::array<std::string_view, 4> kSourceFields = {"name", "url", "key_env", "enabled"};
constexpr std::array<std::string_view, 6> kDeadlineFields = {"key", "label",        "kind",
                                                             "due", "day_of_month", "action"};
// The top-level fields held as plain nodes; llm, sources, deadlines and thresholds are built
// separately.
constexpr std::array<std::string_view, 10> kTopLevelFields = {
    "repo_root",        "changelog_path", "log_globs",          "tracked_files",  "output_dir",
    "schedule_seconds", "ledger_enabled", "target_description", "domain_context", "env_allowlist"};

// Used only to build error texts, so a message names the kind it found, never the value, for
// example "llm.max_tokens must be an integer, not string".
std::string_view kind_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "datetime";
    default:
      return "none";
  }
}

// The entries of `raw` whose key is one of `fields` (values are never looked at).
template <std::size_t N>
toml::table filter_kwargs(const std::array<std::string_view, N>& fields, const toml::table& raw) {
  toml::table out;
  for (const auto& [key, node] : raw) {
    // Each key is compared against every listed name; the lists hold at most ten names, so the
    // search stays small.
    if (std::find(fields.begin(), fields.end(), key.str()) != fields.end()) out.insert(key, node);
  }
  return out;
}

// Truth value as the configuration's readers take it: false for false, zero, the empty string
// and an empty array or table; dates and times are always true.
bool truth_value(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::boolean:
      return node.as_boolean()->get();
    case toml::node_type::integer:
      return node.as_integer()->get() != 0;
    case toml::node_type::floating_point:
      // -0.0 compares equal to 0.0 and so counts as false, while NaN compares unequal and counts
      // as true.
      return node.as_floating_point()->get() != 0.0;
    case toml::node_type::string:
      return !node.as_string()->get().empty();
    case toml::node_type::array:
      return !node.as_array()->empty();
    case toml::node_type::table:
      return !node.as_table()->empty();
    default:
      return true;
  }
}

// A present but empty value of llm, sources, deadlines, thresholds or their elements counts
// as absent.
bool absent_or_empty(const toml::node* node) { return node == nullptr || !truth_value(*node); }

// Marked noreturn so callers such as string_field can end on this call without a return statement.
[[noreturn]] void throw_wrong_kind(std::string_view record, std::string_view field,
                                   const toml::node& node, std::string_view wanted) {
  // Names the field and the kinds only: a value could be a secret.
  throw TypeError(std::string(record) + "." + std::string(field) + " must be " +
                  std::string(wanted) + ", not " + std::string(kind_name(node)));
}

// Only absence gives the fallback. A present value of any other kind throws, even an empty
// string's neighbour kinds such as an empty table or array.
std::string string_field(const toml::table& fields, std::string_view record, std::string_view field,
                         std::string_view fallback) {
  const toml::node* node = fields.get(field);
  if (node == nullptr) return std::string(fallback);
  if (const auto* s = node->as_string()) return s->get();
  throw_wrong_kind(record, field, *node, "a string");
}

// No numeric conversion is done: max_tokens = 4096.0 throws rather than becoming 4096.
std::int64_t integer_field(const toml::table& fields, std::string_view record,
                           std::string_view field, std::int64_t fallback) {
  const toml::node* node = fields.get(field);
  if (node == nullptr) return fallback;
  if (const auto* i = node->as_integer()) return i->get();
  throw_wrong_kind(record, field, *node, "an integer");
}

std::vector<std::string> strings_field(const toml::table& fields, std::string_view record,
                                       std::string_view field,
                                       std::initializer_list<std::string_view> fallback) {
  const toml::node* node = fields.get(field);
  if (node == nullptr) return {fallback.begin(), fallback.end()};
  const auto* array = node->as_array();
  if (array == nullptr) throw_wrong_kind(record, field, *node, "an array of strings");
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const auto& element : *array) {
    const auto* s = element.as_string();
    if (s == nullptr) throw_wrong_kind(record, field, element, "an array of strings");
    out.push_back(s->get());
  }
  return out;
}

// Used by as_dict to put a default string node under a key the file left out.
NodePtr string_node(std::string_view text) {
  return std::make_shared<toml::value<std::string>>(std::string(text));
}

// A sub-record's table: an empty value gives the defaults, anything else must be a table.
const toml::table& record_table(const toml::node* node, std::string_view what) {
  // Static so the returned reference outlives the call. Through absent_or_empty, llm = "" or llm =
  // 0 gives the defaults, while llm = "x" throws.
  static const toml::table kEmpty;
  if (absent_or_empty(node)) return kEmpty;
  if (const auto* table = node->as_table()) return *table;
  throw TypeError(std::string(what) + " must be a table, not " + std::string(kind_name(*node)));
}

// Record must be constructible from a toml::table. An empty element does not throw and is not
// skipped: sources = [{name = "a"}, {}] gives two records, the second with every field at its
// default.
template <class Record>
std::vector<Record> record_list(const toml::node* node, std::string_view name) {
  std::vector<Record> out;
  if (absent_or_empty(node)) return out;
  const auto* array = node->as_array();
  if (array == nullptr) {
    throw TypeError(std::string(name) + " must be an array of tables, not " +
                    std::string(kind_name(*node)));
  }
  out.reserve(array->size());
  for (const auto& element : *array) {
    out.emplace_back(record_table(&element, std::string("each element of ") + std::string(name)));
  }
  return out;
}

bool source_before(const toml::source_position& pa, const toml::source_position& pb) {
  return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
}

// toml++ keeps table keys sorted; file order comes back from each key's source position. The
// key keeps where it first appeared, while a table named first by a deeper header
// ([t.p.q] before [t.p]) takes the position of its own later header.
Thresholds read_thresholds(const toml::node* node) {
  Thresholds out;
  if (absent_or_empty(node)) return out;
  if (const auto* table = node->as_table()) {
    std::vector<std::pair<const toml::key*, const toml::node*>> items;
    for (const auto& [key, value] : *table) items.emplace_back(&key, &value);
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
      return source_before(a.first->source().begin, b.first->source().begin);
    });
    for (const auto& [key, value] : items)
      out.emplace_back(std::string(key->str()), copy_node(*value));
    return out;
  }
  // A list of [name, value] pairs reads as key/value pairs too; a repeated name keeps its
  // first position and takes the last value.
  if (const auto* array = node->as_array()) {
    for (const auto& element : *array) {
      const auto* pair = element.as_array();
      // For example, [["x", 1], ["y", 2], ["x", 3]] gives x = 3 and then y = 2.
      if (pair == nullptr || pair->size() != 2 || !pair->get(0)->is_string()) {
        throw TypeError("thresholds must be a table of key/value pairs");
      }
      std::string key = pair->get(0)->as_string()->get();
      NodePtr value = copy_node(*pair->get(1));
      // A linear search per pair, so the cost grows with the square of the number of pairs.
      auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == key; });
      if (it != out.end()) {
        it->second = std::move(value);
      } else {
        out.emplace_back(std::move(key), std::move(value));
      }
    }
    return out;
  }
  // Reached only for a non-empty value of another kind; an empty string or 0 has already returned
  // no thresholds.
  throw TypeError("thresholds must be a table, not " + std::string(kind_name(*node)));
}

}  // namespace

NodePtr copy_node(const toml::node& node) {
  // visit recovers the concrete type (table, array or value<T>), so the copy keeps its node type,
  // and the resulting NodePtr needs no downcast from the caller.
  return node.visit([](const auto& concrete) -> NodePtr {
    return std::make_shared<std::decay_t<decltype(concrete)>>(concrete);
  });
}

Value node_to_value(const toml::node* node) {
  if (node == nullptr) return nullptr;
  if (const auto* v = node->as_string()) return v->get();
  // Integers stay 64-bit integers rather than floats; the checks never overlap, since each node
  // has exactly one kind.
  if (const auto* v = node->as_integer()) return v->get();
  if (const auto* v = node->as_floating_point()) return v->get();
  if (const auto* v = node->as_boolean()) return v->get();
  if (const auto* array = node->as_array()) {
    Value out = Value::array();
    for (const auto& element : *array) out.push_back(node_to_value(&element));
    return out;
  }
  if (const auto* table = node->as_table()) {
    Value out = Value::object();
    for (const auto& [key, value] : *table) out[std::string(key.str())] = node_to_value(&value);
    return out;
  }
  // Dates and times: toml++ writes them in ISO form.
  std::ostringstream text;
  node->visit([&](const auto& concrete) { text << concrete; });
  return text.str();
}

// LLMConfig

LLMConfig::LLMConfig(const toml::table& raw) : fields_(filter_kwargs(kLLMFields, raw)) {}

// Each accessor checks the kind again at every call, so a badly typed field throws each time it is
// read, never at load.
std::string LLMConfig::provider() const {
  return string_field(fields_, "llm", "provider", "anthropic");
}
std::string LLMConfig::api_key() const { return string_field(fields_, "llm", "api_key", ""); }
std::string LLMConfig::api_key_env() const {
  return string_field(fields_, "llm", "api_key_env", "");
}
std::string LLMConfig::model() const {
  return string_field(fields_, "llm", "model", "claude-sonnet-4-6");
}
std::int64_t LLMConfig::max_tokens() const {
  return integer_field(fields_, "llm", "max_tokens", 4096);
}
std::int64_t LLMConfig::timeout_seconds() const {
  return integer_field(fields_, "llm", "timeout_seconds", 120);
}
const toml::node* LLMConfig::get(std::string_view field) const { return fields_.get(field); }

// api_key_env is read first, so a non-string api_key_env throws before api_key is looked at.
std::string LLMConfig::resolve_key() const {
  const std::string env = api_key_env();
  if (!env.empty()) {
    return environ::get(env).value_or(std::string());
  }
  return api_key();
}

// SourceSpec

SourceSpec::SourceSpec(const toml::table& raw) : fields_(filter_kwargs(kSourceFields, raw)) {}

std::string SourceSpec::name() const { return string_field(fields_, "sources", "name", ""); }
std::string SourceSpec::url() const { return string_field(fields_, "sources", "url", ""); }
std::string SourceSpec::key_env() const { return string_field(fields_, "sources", "key_env", ""); }
// Only a real boolean is accepted: enabled = 0 throws instead of meaning false, unlike
// ledger_enabled, which is read by truth value.
bool SourceSpec::enabled() const {
  const toml::node* node = fields_.get("enabled");
  if (node == nullptr) return true;
  if (const auto* b = node->as_boolean()) return b->get();
  throw_wrong_kind("sources", "enabled", *node, "a boolean");
}
const toml::node* SourceSpec::get(std::string_view field) const { return fields_.get(field); }

// DeadlineSpec

bool DeadlineEntry::contains(std::string_view key) const {
  // True even when the value under the key is a null NodePtr. This lets callers tell a key that is
  // absent from one that is present but null, which get cannot.
  return std::any_of(items.begin(), items.end(), [&](const auto& p) { return p.first == key; });
}

const toml::node* DeadlineEntry::get(std::string_view key) const {
  for (const auto& [k, v] : items) {
    if (k == key) return v.get();
  }
  return nullptr;
}

DeadlineSpec::DeadlineSpec(const toml::table& raw) : fields_(filter_kwargs(kDeadlineFields, raw)) {}

std::string DeadlineSpec::key() const { return string_field(fields_, "deadlines", "key", ""); }
std::string DeadlineSpec::label() const { return string_field(fields_, "deadlines", "label", ""); }
std::string DeadlineSpec::kind() const {
  return string_field(fields_, "deadlines", "kind", "fixed");
}
const toml::node* DeadlineSpec::due() const { return fields_.get("due"); }
const toml::node* DeadlineSpec::day_of_month() const { return fields_.get("day_of_month"); }
std::string DeadlineSpec::action() const {
  return string_field(fields_, "deadlines", "action", "");
}
const toml::node* DeadlineSpec::get(std::string_view field) const { return fields_.get(field); }

// For example, {key = "k", kind = "monthly", day_of_month = 15, due = 2024-01-01} gives key "k",
// label "", kind "monthly", action "", day_of_month 15, and due is dropped. Values are copied
// without a kind check, so a kind of integer 3 stays an integer and selects due.
DeadlineEntry DeadlineSpec::as_dict() const {
  auto field = [&](std::string_view name, std::string_view fallback) -> NodePtr {
    const toml::node* node = fields_.get(name);
    if (node != nullptr) return copy_node(*node);
    return string_node(fallback);
  };
  auto optional_field = [&](std::string_view name) -> NodePtr {
    const toml::node* node = fields_.get(name);
    return node != nullptr ? copy_node(*node) : nullptr;
  };
  // Exact comparison: a kind of another type or letter case is a fixed deadline.
  const toml::node* kind_node = fields_.get("kind");
  const bool monthly =
      kind_node != nullptr && kind_node->is_string() && kind_node->as_string()->get() == "monthly";
  DeadlineEntry entry;
  entry.items.emplace_back("key", field("key", ""));
  entry.items.emplace_back("label", field("label", ""));
  entry.items.emplace_back("kind", field("kind", "fixed"));
  entry.items.emplace_back("action", field("action", ""));
  if (monthly) {
    entry.items.emplace_back("day_of_month", optional_field("day_of_month"));
  } else {
    entry.items.emplace_back("due", optional_field("due"));
  }
  return entry;
}

// VeltraneConfig

std::string VeltraneConfig::repo_root() const {
  return string_field(fields_, "config", "repo_root", ".");
}
std::string VeltraneConfig::changelog_path() const {
  return string_field(fields_, "config", "changelog_path", "CHANGELOG.md");
}
std::vector<std::string> VeltraneConfig::log_globs() const {
  return strings_field(fields_, "config", "log_globs", {"logs/*.log"});
}
std::vector<std::string> VeltraneConfig::tracked_files() const {
  return strings_field(fields_, "config", "tracked_files", {});
}
std::string VeltraneConfig::output_dir() const {
  return string_field(fields_, "config", "output_dir", "data/veltrane");
}
// The default of 43200 seconds is 12 hours.
std::int64_t VeltraneConfig::schedule_seconds() const {
  return integer_field(fields_, "config", "schedule_seconds", 43200);
}
// Returned raw, whatever its kind; ConfigSettingsProvider turns it into a boolean with
// truth_value.
const toml::node* VeltraneConfig::ledger_enabled() const { return fields_.get("ledger_enabled"); }
std::string VeltraneConfig::target_description() const {
  return string_field(fields_, "config", "target_description", "");
}
std::string VeltraneConfig::domain_context() const {
  return string_field(fields_, "config", "domain_context", "");
}
std::vector<std::string> VeltraneConfig::env_allowlist() const {
  return strings_field(fields_, "config", "env_allowlist", {});
}
const toml::node* VeltraneConfig::get(std::string_view field) const { return fields_.get(field); }

std::shared_ptr<ConfigSettingsProvider> VeltraneConfig::settings_provider() const {
  return std::make_shared<ConfigSettingsProvider>(*this);
}

// The steps run in this order, so when several sections are badly shaped the first TypeError
// thrown names llm, then sources, then deadlines, then thresholds. Unknown top-level keys are
// dropped by the filter.
VeltraneConfig build_config(const toml::table& doc) {
  VeltraneConfig config;
  config.llm_ = LLMConfig(record_table(doc.get("llm"), "llm"));
  config.sources_ = record_list<SourceSpec>(doc.get("sources"), "sources");
  config.deadlines_ = record_list<DeadlineSpec>(doc.get("deadlines"), "deadlines");
  config.fields_ = filter_kwargs(kTopLevelFields, doc);
  config.thresholds_ = read_thresholds(doc.get("thresholds"));
  return config;
}

namespace {

// toml++ quotes a number token that it cannot read, and a key written without quotes can be
// one; the token is left out of the message.
std::string without_number_token(std::string description) {
  // The suffixes are tried in order, and each is found at its last occurrence. For example, "x
  // '99999999999999999999' is not representable in 64 bits" becomes "x the number is not
  // representable in 64 bits".
  static constexpr std::string_view kAfterToken[] = {
      "' is not representable in 64 bits", "' could not be interpreted as a value", "' as a value"};
  for (std::string_view after : kAfterToken) {
    const std::size_t end = description.rfind(after);
    // A suffix at position 0 leaves no room for an opening quote, and end - 1 would wrap around.
    if (end == std::string::npos || end == 0) continue;
    const std::size_t begin = description.rfind('\'', end - 1);
    if (begin == std::string::npos) continue;
    // Replaces everything from the opening quote through the closing quote at `end`; only the
    // first suffix that matches is handled.
    description.replace(begin, end + 1 - begin, "the number");
    break;
  }
  return description;
}

}  // namespace

VeltraneConfig load(const std::filesystem::path& path) {
  // Declared outside the block so that the bytes buffer is released before build_config runs.
  toml::table doc;
  {
    // The bytes are read whole (and the file closed) before parsing.
    const std::string bytes = file::read_bytes(path);
    try {
      // The path string is passed as the source name that toml++ attaches to its positions.
      doc = toml::parse(bytes, path.string());
    } catch (const toml::parse_error& e) {
      const auto& begin = e.source().begin;
      throw TOMLDecodeError(without_number_token(std::string(e.description())) + " (at line " +
                            std::to_string(begin.line) + ", column " +
                            std::to_string(begin.column) + ")");
    }
  }
  return build_config(doc);
}

// ConfigSettingsProvider

ConfigSettingsProvider::ConfigSettingsProvider(const VeltraneConfig& config) {
  if (const toml::node* flag = config.ledger_enabled()) {
    // Inserted before the thresholds, so a thresholds key named KORVO_LEDGER_ENABLED overwrites it
    // with its own unconverted node.
    settings_.insert_or_assign("KORVO_LEDGER_ENABLED", truth_value(*flag));
  }
  // The pairs are already unique by name, so within the thresholds insert_or_assign never
  // overwrites one with another.
  for (const auto& [name, value] : config.thresholds()) settings_.insert_or_assign(name, *value);
}

const toml::node* ConfigSettingsProvider::get(std::string_view name) const {
  return settings_.get(name);
}

}  // namespace veltrane::config
