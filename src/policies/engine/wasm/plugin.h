// The plug-in layer WebAssembly policies run in: a module with a manifest
// (configuration, allowed hosts, a time limit), the host module
// "extism:host/env" (a host-side block arena the plug-in exchanges its input,
// output, errors, configuration, variables and log messages through), a
// WebAssembly System Interface subset with no files, environment or
// arguments, and user host functions.
//
//   Manifest m{.module = bytes, .config = {{"args", "{}"}}, .timeout = 100ms};
//   auto plugin = TRY(Plugin::Create(ctx, m, {.logger = log, .policy = "p"}));
//   auto out = TRY(plugin->Call(ctx, "Execute", input));   // out.output, out.rc
//
// Compiled modules are cached by the digest of their bytes, across threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "policies/engine/memory_limit.h"
#include "wasm/wasm.h"

namespace qb::policies::engine::wasm {

inline constexpr std::string_view kHostEnv = "extism:host/env";
inline constexpr std::string_view kHostUser = "extism:host/user";
inline constexpr std::string_view kWasi = "wasi_snapshot_preview1";

// Memory, blocks and variables of one plug-in together are bounded as every
// policy evaluation is (MemoryLimitFor in policies/engine/engine.h).
inline constexpr uint64_t kVarLimit = 1u << 20;
// Error and log messages of a plug-in are cut to this length.
inline constexpr size_t kMessageLimit = 64u << 10;

struct Manifest {
  std::string module;  // the module's bytes
  std::map<std::string, std::string> config;
  std::vector<std::string> allowed_hosts;
  std::optional<std::chrono::milliseconds> timeout;
};

class CurrentPlugin;

// A host function offered to plug-ins under `module`.`name`.
struct UserFunction {
  std::string module;
  std::string name;
  ::wasm::FuncType type;
  std::function<base::Status(CurrentPlugin&, std::span<const ::wasm::Value>,
                             std::span<::wasm::Value>)>
      fn;
};

struct PluginOptions {
  bool wasi = true;
  std::vector<UserFunction> functions;
  base::Logger logger;  // receives the plug-in's log messages and WASI output
  std::string policy;   // the "policy" field of those messages
  // Plug-in HTTP reaches public addresses only (the public-network guard).
  bool public_targets_only = false;
  // Memory, blocks and variables together, in bytes.
  uint64_t memory_limit = kMemoryLimit;
};

// The host side of one plug-in as a host function sees it.
class CurrentPlugin {
 public:
  virtual ~CurrentPlugin() = default;
  // The bytes of the block at `offset`; fails on an offset that does not
  // start a live block.
  virtual base::Result<std::string_view> Block(uint64_t offset) const = 0;
  // A new block holding `bytes`; fails beyond the memory limit.
  virtual base::Result<uint64_t> Alloc(std::string_view bytes) = 0;
  virtual const base::Context& context() const = 0;
};

// The result of a call: the function's return value and its output.
struct CallOutput {
  int32_t rc = 0;
  std::string output;
};

// The runtime's global log level (trace … error), for get_log_level and the
// filter on plug-in log messages. Only the first call has an effect.
void SetGlobalLogLevelOnce(base::Level level);
base::Level GlobalLogLevel();

class Plugin {
 public:
  // Compiles (or takes from the cache) and instantiates the module, running
  // its "_initialize" export when it has one.
  static base::Result<std::unique_ptr<Plugin>> Create(const base::Context& ctx,
                                                      const Manifest& manifest,
                                                      PluginOptions options);
  ~Plugin();

  bool FunctionExists(std::string_view name) const;
  // Calls an exported function of type () -> i32 with `input`. Failures read
  // "runtime error: <trap> (wasm trap)" and a stack trace for traps, the
  // plug-in's own message for an error it set, and contain "context deadline
  // exceeded" or "out of memory" for the time and memory limits.
  base::Result<CallOutput> Call(const base::Context& ctx, std::string_view name,
                                std::string_view input);
  // The return value of the last call, also after a failure.
  int32_t last_rc() const;

  struct State;

 private:
  Plugin() = default;
  std::unique_ptr<State> state_;
};

// Drops every cached compiled module (tests).
void ClearModuleCache();

}  // namespace qb::policies::engine::wasm
