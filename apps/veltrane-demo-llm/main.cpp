// veltrane-demo-llm: a stand-in for the Anthropic Messages API on 127.0.0.1. It answers every
// POST /v1/messages with one fixed, plainly labelled demo answer (or the text of --answer-file),
// so that the demo and the end-to-end tests can run a whole cycle without an account.
//
//   veltrane-demo-llm [--port N] [--port-file FILE] [--answer-file FILE]
//
// Port 0 (the default) picks a free port. Once listening it prints
// "veltrane-demo-llm: listening on http://127.0.0.1:<port>" and writes the port to --port-file.
// SIGTERM or SIGINT stops it.
#include <getopt.h>
#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "veltrane/base/file.h"
#include "veltrane/base/json.h"

namespace {

using veltrane::Value;

// Builds one diagnosis object with the four string fields `slug`, `title`, `priority` and
// `evidence_basis`; `demo_answer` calls it once for each of its three diagnoses.
Value diagnosis(const char* slug, const char* title, const char* priority, const char* basis) {
  return Value{{"slug", slug}, {"title", title}, {"priority", priority}, {"evidence_basis", basis}};
}

// Builds the default reply text as indented JSON with a Markdown report, three diagnoses and two
// prompts. The report's heading and first paragraph say openly that no model produced it.
std::string demo_answer() {
  Value answer = Value::object();
  answer["report_markdown"] =
      "## DEMO ANSWER - not a model\n"
      "This body is the fixed answer of veltrane-demo-llm, the local stand-in provider. No model "
      "read the evidence of this cycle; set ANTHROPIC_API_KEY to have a real model analyse it.\n"
      "\n"
      "### DIAG-1: Trade flow stalled while the bear gate is open\n"
      "- Demo text: the gates below cap this P0 to P2 because no reconciled trade sample exists.\n"
      "\n"
      "### DIAG-2: VERSION and CHANGELOG disagree\n"
      "- Demo text: a P1 claim, capped the same way.\n"
      "\n"
      "### DIAG-3: Momentum exits show edge compression\n"
      "- Demo text: an edge-type claim, relabelled P3 under the sample floor.\n";
  answer["diagnoses"] = Value::array({
      diagnosis("trade_flow_stall", "Trade flow stalled while the bear gate is open", "P0",
                "VERIFIED"),
      diagnosis("version_changelog_mismatch", "VERSION and CHANGELOG disagree", "P1", "INFERRED"),
      diagnosis("momentum_edge_compression", "Momentum exits show edge compression", "P2",
                "INFERRED"),
  });
  // The first prompt's title is the same as the first diagnosis title. The second prompt's title
  // matches none of the diagnosis titles.
  answer["qv_prompts"] = Value::array({
      Value{{"title", "Trade flow stalled while the bear gate is open"},
            {"body", "Demo fix prompt: find why no trade closed in 24 hours."}},
      Value{{"title", "Demo prompt that matches no diagnosis"},
            {"body", "Demo fix prompt: this one survives the gates and reaches the appendix."}},
  });
  // The JSON is returned as a string, and the handler places it as plain text in the reply's one
  // content block. A client therefore has to parse that text a second time.
  return veltrane::json::dumps(answer, {.indent = 2});
}

// Produces the error shape `{"type":"error","error":{"type":...,"message":...}}`, compact rather
// than indented.
std::string error_body(const std::string& type, const std::string& message) {
  return veltrane::json::dumps(
      Value{{"type", "error"}, {"error", Value{{"type", type}, {"message", message}}}});
}

// Returns 2, and `main` returns that value straight away as the exit status.
int usage() {
  std::fputs("usage: veltrane-demo-llm [--port N] [--port-file FILE] [--answer-file FILE]\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  static const option kOptions[] = {{"port", required_argument, nullptr, 'p'},
                                    {"port-file", required_argument, nullptr, 'f'},
                                    {"answer-file", required_argument, nullptr, 'a'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  int port = 0;
  std::string port_file;
  std::string answer;
  try {
    // The built-in answer is set before options are parsed, so `--answer-file` overrides it; given
    // twice, the last file wins. The file's bytes are sent as they are, without any JSON check.
    answer = demo_answer();
    for (int c; (c = getopt_long(argc, argv, "h", kOptions, nullptr)) != -1;) {
      if (c == 'p') {
        char* end = nullptr;
        const long value = std::strtol(optarg, &end, 10);
        // Rejects an empty value, trailing characters ("80x"), negatives and anything above 65535.
        // For example, "8080" gives port 8080, while "70000" prints usage and exits 2.
        if (*optarg == '\0' || *end != '\0' || value < 0 || value > 65535) return usage();
        port = static_cast<int>(value);
      } else if (c == 'f') {
        port_file = optarg;
      } else if (c == 'a') {
        answer = veltrane::file::read_bytes(optarg);
      } else {
        return usage();
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "veltrane-demo-llm: %s\n", e.what());
    return 1;
  }
  // Positional arguments are not accepted; any left after the options send the program to usage.
  if (optind != argc) return usage();

  // Signals are taken by one thread that stops the server; every other thread blocks them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // The mask is set before the server exists, so every thread it starts later inherits it. As a
  // result SIGTERM and SIGINT reach only the `sigwait` below and never end the process through
  // their default action.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  httplib::Server server;
  server.Post("/v1/messages", [&](const httplib::Request& req, httplib::Response& res) {
    Value request;
    try {
      // A body that is not JSON is not rejected here; the shape check below decides whether it
      // gets a 400.
      request = veltrane::json::loads(req.body);
    } catch (const std::exception&) {
    }
    // Only two things are checked: the body is an object, and it has a `messages` key. What
    // `messages` contains is never read.
    if (!request.is_object() || !request.contains("messages")) {
      res.status = 400;
      res.set_content(error_body("invalid_request_error", "expected a Messages API request"),
                      "application/json");
      return;
    }
    // The request's `model` is echoed back when it is a string; otherwise "demo" is used. The
    // reply's token usage is always zero.
    const auto model = request.find("model");
    Value reply{{"id", "msg_demo_stand_in"},
                {"type", "message"},
                {"role", "assistant"},
                {"model", model != request.end() && model->is_string() ? *model : Value("demo")},
                {"content", Value::array({Value{{"type", "text"}, {"text", answer}}})},
                {"stop_reason", "end_turn"},
                {"usage", Value{{"input_tokens", 0}, {"output_tokens", 0}}}};
    res.set_content(veltrane::json::dumps(reply), "application/json");
  });

  // With port 0, `bind_to_any_port` returns the port the system chose. With a fixed port, a failed
  // bind maps to -1, so the single `<= 0` test catches failure in both cases.
  const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                              : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    std::fprintf(stderr, "veltrane-demo-llm: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  try {
    // The port file is written only after binding succeeds, and by atomic replacement. A reader
    // polling for the file (bench_cycle does this) therefore never sees a port that isn't
    // listening yet, or a half-written file.
    if (!port_file.empty())
      veltrane::file::replace_atomically(port_file, std::to_string(bound) + "\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "veltrane-demo-llm: %s\n", e.what());
    return 1;
  }
  std::printf("veltrane-demo-llm: listening on http://127.0.0.1:%d\n", bound);
  // The flush sends the line out at once even when stdout is a pipe or a file, where it would
  // otherwise stay buffered.
  std::fflush(stdout);

  // This thread takes the blocked stop signals; `server.stop()` then makes `listen_after_bind`
  // return in the main thread.
  std::thread stopper([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server.stop();
  });
  server.listen_after_bind();
  // listen_after_bind also returns when the server fails; wake the stopper either way.
  pthread_kill(stopper.native_handle(), SIGTERM);
  // The join must happen before `main` returns, because destroying a joinable `std::thread` calls
  // `std::terminate`.
  stopper.join();
  return 0;
}
