/*
 * Builds the JSON reply the fake model provider returns, and strips time stamps from a program's
 * captured log lines so tests can compare messages exactly.
 */
#include "support/provider_reply.h"

#include "veltrane/base/json.h"
#include "veltrane/base/text.h"
#include "veltrane/base/value.h"

namespace veltrane::testing {

FakeResponse anthropic_reply(const std::string& text) {
  const Value reply{{"id", "msg_e2e"},
                    {"type", "message"},
                    {"role", "assistant"},
                    {"content", Value::array({Value{{"type", "text"}, {"text", text}}})},
                    {"stop_reason", "end_turn"}};
  return {
      .status = 200, .headers = {{"Content-Type", "application/json"}}, .body = json::dumps(reply)};
}

std::vector<std::string> log_messages(std::string_view err) {
  // "YYYY-MM-DD HH:MM:SS,mmm LEVEL name: message" -> "LEVEL name: message"
  std::vector<std::string> out;
  for (std::string_view line : text::split_lines(err)) {
    // The stamp "YYYY-MM-DD HH:MM:SS,mmm " is 24 characters, with '-' at index 4 and ',' at index
    // 19; lines without that shape are skipped.
    if (line.size() > 24 && line[4] == '-' && line[19] == ',') out.emplace_back(line.substr(24));
  }
  return out;
}

bool logged(std::string_view err, std::string_view wanted) {
  for (const std::string& m : log_messages(err)) {
    if (m == wanted) return true;
  }
  return false;
}

}  // namespace veltrane::testing
