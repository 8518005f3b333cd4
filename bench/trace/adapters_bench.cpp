// The benchmark driver of the assistant adapters (bench/trace/adapters.sh):
//   adapters_bench gen-claude DIR MB   a seeded Claude Code transcript with three subagents
//   adapters_bench gen-codex DIR MB    a seeded Codex rollout
//   adapters_bench gen-copilot DIR MB  a seeded Copilot event log
//   adapters_bench gen-pi DIR MB       a seeded Pi session: a long branch with side branches
//   adapters_bench gen-opencode DIR MB a seeded OpenCode export, one JSON document
//   adapters_bench parse-claude DIR    one ParseSession; prints seconds
//   adapters_bench parse-codex DIR     (and parse-copilot, parse-pi, parse-opencode)
//   adapters_bench hook-claude         ReadHookInput of standard input and its reply
//   adapters_bench hook-codex          (and hook-copilot, hook-cursor, hook-opencode, hook-pi)
//   adapters_bench noop
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "trace/adapters/claudecode/adapter.h"
#include "trace/adapters/codex/adapter.h"
#include "trace/adapters/copilot/adapter.h"
#include "trace/adapters/cursor/adapter.h"
#include "trace/adapters/opencode/adapter.h"
#include "trace/adapters/pi/adapter.h"

namespace {

namespace fs = std::filesystem;
using namespace qb::trace;

std::string Words(std::mt19937& rng, size_t n) {
  static const char* kWords[] = {
      "the",  "parser", "reads", "a", "line",   "<tag>", "and", "\\\"quoted\\\"",
      "func", "main()", "{",     "}", "return", "0;",    "é",   "token"};
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kWords[rng() % 16];
  }
  return out;
}

void GenClaude(const fs::path& dir, size_t mb, const std::string& id, std::ofstream& out,
               std::mt19937& rng) {
  size_t bytes = 0, n = 0;
  while (bytes < mb << 20) {
    std::string line;
    std::string ts = "2026-01-01T10:" + std::to_string(10 + n / 6000 % 50) + ":00." +
                     std::to_string(n % 1000) + "Z";
    if (n % 2 == 0) {
      line = R"({"type":"user","sessionId":")" + id + R"(","timestamp":")" + ts + R"(","uuid":"u)" +
             std::to_string(n) + R"(","cwd":"/w","message":{"role":"user","content":")" +
             Words(rng, 20 + rng() % 200) + "\"}}";
    } else {
      line =
          R"({"type":"assistant","sessionId":")" + id + R"(","timestamp":")" + ts +
          R"(","message":{"model":"claude-sonnet-4-6","usage":{"input_tokens":)" +
          std::to_string(rng() % 5000) +
          R"(,"output_tokens":200,"cache_read_input_tokens":1000,"cache_creation_input_tokens":30},"content":[{"type":"text","text":")" +
          Words(rng, 50 + rng() % 300) +
          R"("},{"type":"tool_use","id":"t","name":"Edit","input":{"file_path":"/w/a.go","old_string":"x","new_string":"y"}}]}})";
    }
    out << line << '\n';
    bytes += line.size() + 1;
    ++n;
  }
  (void)dir;
}

int Gen(bool claude, const fs::path& dir, size_t mb) {
  std::mt19937 rng(20261217);
  fs::create_directories(dir);
  if (claude) {
    // Three quarters in the main transcript, the rest in three subagents.
    std::ofstream main(dir / "s1.jsonl");
    GenClaude(dir, mb * 3 / 4, "s1", main, rng);
    fs::path sub = dir / "s1" / "subagents";
    fs::create_directories(sub);
    for (int i = 0; i < 3; ++i) {
      std::string a = "agent-a" + std::to_string(i);
      std::ofstream(sub / (a + ".meta.json")) << R"({"agentType":"Explore","description":"d"})";
      std::ofstream f(sub / (a + ".jsonl"));
      GenClaude(dir, std::max<size_t>(mb / 12, 1), "s1", f, rng);
    }
    return 0;
  }
  std::ofstream out(dir / "s1.jsonl");
  out << R"({"timestamp":"2026-01-01T00:00:00Z","type":"session_meta","payload":{"id":"s1","cli_version":"0.9","model_provider":"openai"}})"
      << '\n'
      << R"({"timestamp":"2026-01-01T00:00:00Z","type":"turn_context","payload":{"model":"gpt-5"}})"
      << '\n';
  size_t bytes = 0, n = 0, total = 0;
  while (bytes < mb << 20) {
    std::string ts = "2026-01-01T00:" + std::to_string(10 + n / 6000 % 50) + ":01.5Z";
    std::string line;
    switch (n % 4) {
      case 0:
        line =
            R"({"timestamp":")" + ts +
            R"(","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")" +
            Words(rng, 20 + rng() % 200) + "\"}]}}";
        break;
      case 1:
        line =
            R"({"timestamp":")" + ts +
            R"(","type":"response_item","payload":{"type":"function_call","name":"shell","call_id":"c)" +
            std::to_string(n) + R"(","arguments":"{\"command\":[\"ls\",\"-la\"]}"}})";
        break;
      case 2:
        line = R"({"timestamp":")" + ts +
               R"(","type":"response_item","payload":{"type":"function_call_output","call_id":"c)" +
               std::to_string(n - 1) + R"(","output":")" + Words(rng, 50 + rng() % 300) + "\"}}";
        break;
      default:
        total += 1000;
        line =
            R"({"timestamp":")" + ts +
            R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
            std::to_string(total) + R"(,"cached_input_tokens":)" + std::to_string(total / 2) +
            R"(,"output_tokens":)" + std::to_string(total / 10) + "}}}}";
    }
    out << line << '\n';
    bytes += line.size() + 1;
    ++n;
  }
  return 0;
}

int GenCopilot(const fs::path& dir, size_t mb) {
  std::mt19937 rng(20261217);
  fs::create_directories(dir);
  std::ofstream out(dir / "s1.jsonl");
  out << R"({"type":"session.start","timestamp":"2026-01-01T00:00:00Z","data":{"sessionId":"s1","copilotVersion":"1.2","selectedModel":"gpt-5"}})"
      << '\n';
  size_t bytes = 0, n = 0;
  while (bytes < mb << 20) {
    std::string ts = "2026-01-01T00:" + std::to_string(10 + n / 6000 % 50) + ":01.5Z";
    std::string head = R"({"type":")";
    std::string line;
    switch (n % 4) {
      case 0:
        line = head + R"(user.message","timestamp":")" + ts + R"(","data":{"content":")" +
               Words(rng, 20 + rng() % 200) + "\"}}";
        break;
      case 1:
        line = head + R"(assistant.message","timestamp":")" + ts +
               R"(","data":{"model":"gpt-5","outputTokens":)" + std::to_string(rng() % 2000) +
               R"(,"content":")" + Words(rng, 50 + rng() % 300) +
               R"(","toolRequests":[{"toolCallId":"c)" + std::to_string(n) +
               R"(","name":"bash","arguments":{"command":"ls -la"}}]}})";
        break;
      case 2:
        line = head + R"(tool.execution_complete","timestamp":")" + ts +
               R"(","data":{"toolCallId":"c)" + std::to_string(n - 1) +
               R"(","result":{"content":")" + Words(rng, 50 + rng() % 300) + "\"}}}";
        break;
      default:
        line = head + R"(session.usage_record","timestamp":")" + ts +
               R"(","data":{"usage":{"model":"gpt-5","inputTokens":)" +
               std::to_string(rng() % 5000) + R"(,"outputTokens":200,"cacheReadTokens":1000}}})";
    }
    out << line << '\n';
    bytes += line.size() + 1;
    ++n;
  }
  return 0;
}

// One long branch; every 50th entry also starts a side branch of three
// entries, written before the branch goes on (the last entry ends the long one).
int GenPi(const fs::path& dir, size_t mb) {
  std::mt19937 rng(20261217);
  fs::create_directories(dir);
  std::ofstream out(dir / "s1.jsonl");
  out << R"({"type":"session","version":3,"id":"s1","timestamp":"2026-01-01T00:00:00Z","cwd":"/w"})"
      << '\n';
  size_t bytes = 0, n = 0, side = 0;
  std::string parent;
  auto entry = [&](const std::string& id, const std::string& p, bool user) {
    std::string ts = "2026-01-01T00:" + std::to_string(10 + n / 6000 % 50) + ":01.5Z";
    std::string line = R"({"type":"message","id":")" + id + R"(","parentId":)" +
                       (p.empty() ? std::string("null") : "\"" + p + "\"") + R"(,"timestamp":")" +
                       ts + "\"";
    if (user) {
      line += R"(,"message":{"role":"user","content":[{"type":"text","text":")" +
              Words(rng, 20 + rng() % 200) + "\"}]}}";
    } else {
      line +=
          R"(,"message":{"role":"assistant","model":"claude-sonnet-4-6","provider":"anthropic","usage":{"input":)" +
          std::to_string(rng() % 5000) +
          R"(,"output":200,"cacheRead":1000,"cacheWrite":30},"content":[{"type":"text","text":")" +
          Words(rng, 50 + rng() % 300) +
          R"("},{"type":"toolCall","id":"t","name":"edit","arguments":{"path":"/w/a.go"}}]}})";
    }
    out << line << '\n';
    bytes += line.size() + 1;
  };
  while (bytes < mb << 20) {
    std::string id = "e" + std::to_string(n);
    entry(id, parent, n % 2 == 0);
    if (n % 50 == 49) {
      std::string p = id;
      for (int i = 0; i < 3; ++i) {
        std::string s = "x" + std::to_string(side++);
        entry(s, p, i % 2 == 0);
        p = s;
      }
    }
    parent = id;
    ++n;
  }
  return 0;
}

// The export as `opencode export` prints it: the session's information and
// its messages with their parts, user and assistant in turn.
int GenOpenCode(const fs::path& dir, size_t mb) {
  std::mt19937 rng(20261217);
  fs::create_directories(dir);
  std::ofstream out(dir / "s1.jsonl");
  out << R"({"info":{"id":"s1","version":"1.4.3","directory":"/w","title":"t","time":{"created":1714555800000,"updated":1714559400000}},"messages":[)";
  size_t bytes = 0, n = 0;
  while (bytes < mb << 20) {
    std::string id = std::to_string(n);
    std::string created = std::to_string(1714555800000 + n * 10);
    std::string m = n ? "," : "";
    if (n % 2 == 0) {
      m += R"({"info":{"role":"user","id":"m)" + id + R"(","time":{"created":)" + created +
           R"(}},"parts":[{"type":"text","id":"p)" + id + R"(","text":")" +
           Words(rng, 20 + rng() % 200) + "\"}]}";
    } else {
      m +=
          R"({"info":{"role":"assistant","id":"m)" + id +
          R"(","modelID":"claude-sonnet-4-6","providerID":"anthropic","time":{"created":)" +
          created + R"(},"tokens":{"input":)" + std::to_string(rng() % 5000) +
          R"(,"output":200,"cache":{"read":1000,"write":30}},"cost":0.01},"parts":[{"type":"text","id":"p)" +
          id + R"(","text":")" + Words(rng, 50 + rng() % 300) + R"("},{"type":"tool","id":"t)" +
          id +
          R"(","tool":"bash","state":{"status":"completed","input":{"command":"ls -la"},"output":")" +
          Words(rng, 20 + rng() % 100) + "\"}}]}";
    }
    out << m;
    bytes += m.size();
    ++n;
  }
  out << "]}\n";
  return 0;
}

int Parse(agent::Provider& p, const std::string& dir) {
  auto start = std::chrono::steady_clock::now();
  auto ev = p.ParseSession({.session_dir = dir, .session_id = "s1"});
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!ev) {
    std::fprintf(stderr, "%s\n", ev.error().Message().c_str());
    return 1;
  }
  size_t lines = 0;
  for (const auto& [k, v] : ev->data.raw_session) lines += v.size();
  std::printf("%.3f %zu\n", s, lines);
  return 0;
}

// ReadHookInput of standard input and the adapter's reply: a message to the
// user, or the answer of the assistants that show none.
template <class A, class Reply>
int Hook(Reply reply) {
  A a;
  auto in = a.ReadHookInput(std::cin);
  if (!in) return 1;
  return reply(a) ? 0 : 1;
}
constexpr auto kAnnounce = [](auto& a) {
  return a.AnnounceToUser("Coding Session Available at https://example.test/s");
};

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "noop") return 0;
  if ((cmd == "gen-claude" || cmd == "gen-codex") && argc == 4)
    return Gen(cmd == "gen-claude", argv[2], std::stoul(argv[3]));
  if (cmd == "gen-copilot" && argc == 4) return GenCopilot(argv[2], std::stoul(argv[3]));
  if (cmd == "gen-pi" && argc == 4) return GenPi(argv[2], std::stoul(argv[3]));
  if (cmd == "gen-opencode" && argc == 4) return GenOpenCode(argv[2], std::stoul(argv[3]));
  if (cmd == "parse-opencode" && argc == 3) {
    adapters::opencode::Adapter a;
    return Parse(a, argv[2]);
  }
  if (cmd == "parse-copilot" && argc == 3) {
    adapters::copilot::Adapter a;
    return Parse(a, argv[2]);
  }
  if (cmd == "parse-pi" && argc == 3) {
    adapters::pi::Adapter a;
    return Parse(a, argv[2]);
  }
  if (cmd == "hook-copilot") return Hook<adapters::copilot::Adapter>(kAnnounce);
  if (cmd == "hook-cursor")
    return Hook<adapters::cursor::Adapter>([](auto& a) { return a.AllowToolUse(); });
  if (cmd == "hook-opencode")
    return Hook<adapters::opencode::Adapter>(
        [](auto& a) { return a.AnnouncePromptSubmit("Coding Session Available"); });
  if (cmd == "hook-pi") return Hook<adapters::pi::Adapter>(kAnnounce);
  if (cmd == "parse-claude" && argc == 3) {
    adapters::claudecode::Adapter a;
    return Parse(a, argv[2]);
  }
  if (cmd == "parse-codex" && argc == 3) {
    adapters::codex::Adapter a;
    return Parse(a, argv[2]);
  }
  if (cmd == "hook-claude") {
    adapters::claudecode::Adapter a;
    auto in = a.ReadHookInput(std::cin);
    if (!in) return 1;
    return a.TagShellCommand(*in, "key") ? 0 : 1;
  }
  if (cmd == "hook-codex") {
    adapters::codex::Adapter a;
    auto in = a.ReadHookInput(std::cin);
    if (!in) return 1;
    return a.AnnounceToUser("Coding Session Available at https://example.test/s") ? 0 : 1;
  }
  std::fprintf(
      stderr,
      "usage: adapters_bench gen-claude|gen-codex|gen-copilot|gen-pi|gen-opencode DIR MB | "
      "parse-claude|parse-codex|parse-copilot|parse-pi|parse-opencode DIR | "
      "hook-claude|hook-codex|hook-copilot|hook-cursor|hook-opencode|hook-pi | noop\n");
  return 2;
}
