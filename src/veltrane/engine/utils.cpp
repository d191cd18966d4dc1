#include "veltrane/engine/utils.h"

#include <exception>
#include <memory>
#include <system_error>

#include "veltrane/adapters/adapters.h"
#include "veltrane/base/file.h"
#include "veltrane/base/time.h"

namespace veltrane::engine::detail {

const log::Logger& logger() {
  static const log::Logger instance("veltrane.engine");
  return instance;
}

std::string now_iso() { return time::format_stamp(time::now_utc()); }

std::string read_text(const fs::path& path) { return file::read_text_or_empty(path); }

bool warn_if_layer1_empty(const fs::path& repo_root, const std::vector<std::string>& tracked,
                          const std::vector<fs::path>& layer1_paths) {
  for (const fs::path& path : layer1_paths) {
    // A path that cannot be examined is as good as absent for this warning.
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return false;
  }
  Value names = Value::array();
  for (const std::string& name : tracked) names.push_back(name);
  logger().warning("KORVO_LAYER1 zero tracked files resolved on disk under repo_root=" +
                   scanner::path_key(repo_root) + " (tracked_files=" + repr(names) +
                   "): Layer-1 change tracking will report no changes every cycle. Set "
                   "`tracked_files` in the target's Veltrane config to real source paths in "
                   "that repo.");
  return true;
}

bool ledger_enabled() {
  // A provider registered by an embedding program may fail in its lookup too, not only in
  // being fetched; either way the ledger stays off for this cycle.
  try {
    const std::shared_ptr<adapters::SettingsProvider> settings = adapters::active_settings();
    if (!settings) return false;
    const toml::node* flag = settings->get("KORVO_LEDGER_ENABLED");
    // Only the boolean true turns the ledger on; 1 or "true" do not.
    return flag != nullptr && flag->is_boolean() && flag->as_boolean()->get();
  } catch (const std::exception& e) {
    logger().warning(std::string("KORVO_LEDGER flag read failed (disabled): ") + e.what());
    return false;
  }
}

}  // namespace veltrane::engine::detail
