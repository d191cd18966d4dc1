#pragma once
// Regular expressions on PCRE2 (UTF + UCP, newline LF, JIT). Patterns keep the syntax they are
// written in: inline "(?i)", look-ahead, non-greedy repetition; "\s" means the system's
// white-space set (text.h), "\d" any Unicode decimal digit.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrane/base/error.h"

namespace veltrane {

// A match that ran into PCRE2's backtracking limits (match, depth or heap limit): the text is
// too hostile for the pattern to decide.
VELTRANE_ERROR_TYPE(MatchLimitError, ValueError);

class Regex;

// One match. It holds a view of the text it was found in, not a copy: the text must outlive the
// Match (a Match taken from a temporary string dangles). Group 0 is the whole match; a group
// that took no part in the match is absent. Offsets are in bytes.
class Match {
 public:
  std::optional<std::string_view> group(std::size_t index = 0) const;
  std::string str(std::size_t index = 0) const;                  // "" when absent
  std::size_t start(std::size_t index = 0) const;                // npos when absent
  std::size_t end(std::size_t index = 0) const;                  // npos when absent
  std::size_t group_count() const { return spans_.size() - 1; }  // groups besides group 0

 private:
  friend class Regex;
  std::string_view subject_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // npos,npos when unset
};

class Regex {
 public:
  enum Flags : std::uint32_t {
    kNone = 0,
    kIgnoreCase = 1u << 0,
    kMultiline = 1u << 1,  // ^ and $ at line starts and ends
    kDotAll = 1u << 2,     // . matches a newline too
  };

  // Throws ValueError with PCRE2's message when the pattern does not compile.
  explicit Regex(std::string_view pattern, std::uint32_t flags = kNone);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Every operation expects valid UTF-8 and checks it once per call (ValueError when it is not);
  // pass trusted=true when the caller already knows the text is valid (for example after
  // text::decode_replace), which also keeps repeated searches over one large buffer linear.
  // A match that exceeds PCRE2's backtracking limits throws MatchLimitError instead of running on.
  // A const Regex may be used from several threads at once.

  // First match at or after byte offset `pos` (clamped to the text's size; ValueError inside a
  // character). "^" still means the start of the text, and look-behind sees the bytes before pos.
  std::optional<Match> search(std::string_view text, std::size_t pos = 0,
                              bool trusted = false) const;
  // Match anchored at the start of `text` (not necessarily to its end).
  std::optional<Match> match(std::string_view text, bool trusted = false) const;
  // Match covering the whole of `text`.
  std::optional<Match> full_match(std::string_view text, bool trusted = false) const;
  // Non-overlapping matches, left to right; after an empty match the search moves on one
  // character.
  std::vector<Match> find_all(std::string_view text, bool trusted = false) const;
  // Pieces between matches (empty matches split too, so a match at offset 0 gives a first piece
  // ""); with groups, each match's groups are put between the pieces, an unset group as "".
  std::vector<std::string> split(std::string_view text, bool trusted = false) const;
  // Replaces every match with `replacement` taken literally.
  std::string replace_all(std::string_view text, std::string_view replacement,
                          bool trusted = false) const;

  // Whether the pattern occurs anywhere; cheaper than search (no Match is built).
  bool contains(std::string_view text, bool trusted = false) const {
    return contains(text, 0, trusted);
  }
  // The same from byte offset `pos` on, as search sees it.
  bool contains(std::string_view text, std::size_t pos, bool trusted) const;
  std::size_t group_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrane
