#pragma once
// Does the changelog show a diagnosis dealt with? Titles reduce to distinctive terms that are
// looked up in the recent part of the changelog; P0 items of prior reports are followed up on
// top of that.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltrane/base/value.h"

namespace veltrane::scanner {

// The title without one leading "DIAG-<n>" label (and the ":" or "-" after it).
std::string strip_diag_prefix(std::string_view diagnosis);

// Distinct lower-case terms of three or more characters, stop words left out, in order of first
// occurrence.
std::vector<std::string> distinctive_terms(std::string_view diagnosis);

// `_matches_changelog`: true when at least 60% of the diagnosis's terms occur in the recent
// changelog. Also the decision ledger's default matcher. An empty changelog matches nothing.
bool matches_changelog(std::string_view diagnosis, std::string_view changelog);
// matches_changelog for each diagnosis, in order; the changelog is reduced and read once for all.
std::vector<bool> matches_changelog_each(const std::vector<std::string>& diagnoses,
                                         std::string_view changelog);

// Follow-up of one slug listed at P0 in prior reports.
struct P0Followup {
  std::string title;
  bool implemented = false;
  std::int64_t times_flagged = 0;
  bool escalate = false;

  Value to_value() const;  // {title, implemented, times_flagged, escalate}
};

// Slug -> P0Followup map (a JSON object, slugs in first-met order) over prior report headers
// given newest first.
Value check_p0_implementation(const std::vector<Value>& prior_reports, std::string_view changelog);

namespace detail {
// The first six non-blank "## " sections of the changelog (a preamble counts as one), joined by
// line feeds and lower-cased.
std::string recent_changelog(std::string_view changelog);

// (slug, title) of every P0 entry of one report header, in the order of its diagnoses.
std::vector<std::pair<std::string, std::string>> report_p0_slugs(const Value& rep);
}  // namespace detail

}  // namespace veltrane::scanner
