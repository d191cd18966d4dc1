#pragma once
// What the loopback stand-in for the model provider answers, and how end-to-end tests read the
// log lines a program wrote.
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_http_server.h"

namespace veltrane::testing {

// An Anthropic Messages reply (status 200) whose one text block is `text`.
FakeResponse anthropic_reply(const std::string& text);

// The log lines of `err` without their time stamp: "LEVEL logger: message".
std::vector<std::string> log_messages(std::string_view err);

// True when one of the log lines of `err` is exactly `wanted` (without its time stamp).
bool logged(std::string_view err, std::string_view wanted);

}  // namespace veltrane::testing
