// What the set-up command tests share: the built quillbeam run as a person
// runs it, from a repository made with the real git, under a private home
// and settings folder, with nothing listening at the default control plane;
// and a run on a pseudo-terminal, answered line by line.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tracecmd/hooks/fixture_test.h"

namespace qb::tracecmd::testing {

namespace fs = std::filesystem;

class SetupFixture : public hooks::testing::HookFixture {
 protected:
  void SetUp() override {
    HookFixture::SetUp();
    const char* bin = getenv("QB_BINARY_DIR");
    ASSERT_TRUE(bin);
    exe_ = fs::path(bin) / "quillbeam";
    ASSERT_TRUE(fs::exists(exe_)) << exe_;
    SetEnv("XDG_CONFIG_HOME", (root() / "cfg").string());
    SetEnv("NO_COLOR", "1");
    SetEnv("QUILLBEAM_NO_UPDATE_NOTIFIER", "1");
    SetEnv("DO_NOT_TRACK", "1");
    SetEnv("QUILLBEAM_CONTROL_PLANE_API", "127.0.0.1:1");
    SetEnv("QUILLBEAM_PLATFORM_API", "http://127.0.0.1:1");
    for (const char* v : {"QUILLBEAM_TOKEN", "QUILLBEAM_ORGANIZATION", "QUILLBEAM_NO_PROMPT", "CI",
                          "QUILLBEAM_ACCESSIBLE", "ACCESSIBLE", "QUILLBEAM_TRACE_NO_REDACT"})
      UnsetEnv(v);
    // The binary's folder first, so the managed git hooks find it.
    SetEnv("PATH", exe_.parent_path().string() + ":" + (getenv("PATH") ? getenv("PATH") : ""));
  }

  Ran Quillbeam(const fs::path& dir, std::vector<std::string> args,
                std::optional<std::string> input = std::string()) {
    args.insert(args.begin(), exe_.string());
    return RunIn(dir, args, input);
  }

  // Runs on a pseudo-terminal (standard input, output and error) and types
  // `typed` after `type_after`, once `ready` holds where one is given;
  // gives everything the terminal showed and the exit status.
  Ran OnTerminal(const fs::path& dir, std::vector<std::string> args, const std::string& typed,
                 std::chrono::milliseconds type_after = std::chrono::milliseconds(0),
                 std::chrono::seconds limit = std::chrono::seconds(60),
                 const std::function<bool()>& ready = {}) {
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return {};
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(126);
      std::vector<std::string> full = {exe_.string()};
      full.insert(full.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : full) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    Ran r;
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + limit;
    bool typed_yet = false;
    char buf[4096];
    for (;;) {
      if (!typed_yet && std::chrono::steady_clock::now() >= start + type_after &&
          (!ready || ready())) {
        (void)!write(master, typed.data(), typed.size());
        typed_yet = true;
      }
      pollfd p{master, POLLIN, 0};
      int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
      if (ms <= 0) {
        kill(pid, SIGKILL);
        break;
      }
      if (!typed_yet) ms = std::min(ms, 50);
      if (poll(&p, 1, ms) <= 0) continue;
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      r.out.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
  }

  // Every file of the work tree and the hooks folder with its content, to
  // compare a repository before and after.
  std::map<std::string, std::string> Tree(const fs::path& repo) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(repo); it != fs::recursive_directory_iterator();
         ++it) {
      fs::path rel = fs::relative(it->path(), repo);
      std::string s = rel.string();
      if (s == ".git") {
        continue;
      }
      if (s.rfind(".git/", 0) == 0 && s.rfind(".git/hooks", 0) != 0 &&
          s != ".git/quillbeam-trace" && s.rfind(".git/quillbeam-trace/", 0) != 0) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      out[s] = it->is_regular_file() ? hooks::testing::ReadText(it->path()) : "<dir>";
    }
    return out;
  }

  fs::path exe_;
};

}  // namespace qb::tracecmd::testing
