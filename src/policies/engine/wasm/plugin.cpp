/*
 * Runs WebAssembly plug-ins: compiles a module once per distinct content, links it to host
 * functions and calls its exports with a block of input bytes. Host and guest exchange data
 * through numbered blocks in host memory, where offset 0 stands for "none"; the WASI functions
 * instead read and write the guest's own memory through bounds-checked pointers. Plugin::Create
 * builds the State, defines the host functions on it and instantiates the module; Plugin::Call
 * then lends the input as a block, runs the export and turns its return code, error text, exit
 * code or trap into a result. Blocks and variables outlive a call, while output, error and exit
 * code are reset by the next one. State has no lock, so calls on one plug-in must not overlap;
 * only the module cache and the log level are shared between plug-ins.
 */
#include "policies/engine/wasm/plugin.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/hash.h"
#include "policies/engine/rego/http_send.h"

namespace qb::policies::engine::wasm {

namespace {

using ::wasm::Caller;
using ::wasm::FuncType;
using ::wasm::ValType;
using ::wasm::Value;
constexpr ValType I32 = ValType::kI32;
constexpr ValType I64 = ValType::kI64;

using Args = std::span<const Value>;
using Results = std::span<Value>;

// -1 means not set yet; GlobalLogLevel then answers kError.
std::atomic<int> g_log_level{-1};

std::mutex g_cache_mu;
// The map is allocated once and never destroyed, so no exit-time destructor can pull it from under
// a running thread. Hold g_cache_mu for every use of the reference.
std::map<std::string, std::shared_ptr<const ::wasm::Module>>& Cache() {
  static auto* m = new std::map<std::string, std::shared_ptr<const ::wasm::Module>>();
  return *m;
}

// Looks the module up by the SHA-256 of its bytes, so equal modules share one compiled copy
// whatever plug-in they come from. A failed compilation returns before the insertion and is tried
// afresh next time.
base::Result<std::shared_ptr<const ::wasm::Module>> CompileCached(std::string_view bytes) {
  std::string key = base::Sha256Hex(bytes);
  {
    std::lock_guard lock(g_cache_mu);
    auto it = Cache().find(key);
    if (it != Cache().end()) return it->second;
  }
  // Compiles without the lock, so a slow module does not hold up the others. Two threads may
  // therefore compile the same bytes at once; emplace keeps the first entry and both callers get
  // that one.
  auto mod = TRY(::wasm::Module::Compile(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  std::lock_guard lock(g_cache_mu);
  return Cache().emplace(key, mod).first->second;
}

// proc_exit's way out of the call.
struct ExitRequest {
  int32_t code = 0;
};

std::string_view Cut(std::string_view s) { return s.substr(0, std::min(s.size(), kMessageLimit)); }

// WASI error numbers.
constexpr int32_t kErrnoSuccess = 0;
constexpr int32_t kErrnoBadf = 8;
constexpr int32_t kErrnoFault = 21;
constexpr int32_t kErrnoInval = 28;
constexpr int32_t kErrnoNosys = 52;
constexpr int32_t kErrnoSpipe = 70;

}  // namespace

// Only the first call has an effect: the exchange succeeds only while the value is still -1.
// Levels above kError are lowered to kError.
void SetGlobalLogLevelOnce(base::Level level) {
  int v = std::min(static_cast<int>(level), static_cast<int>(base::Level::kError));
  int unset = -1;
  g_log_level.compare_exchange_strong(unset, v);
}

base::Level GlobalLogLevel() {
  int v = g_log_level.load();
  return v < 0 ? base::Level::kError : static_cast<base::Level>(v);
}

// Drops the cache's references only; a module still held elsewhere through its shared_ptr stays
// alive.
void ClearModuleCache() {
  std::lock_guard lock(g_cache_mu);
  Cache().clear();
}

// Everything one plug-in owns or sees during a call. The host functions keep a raw pointer to this
// object, so it must stay at one address for as long as its store exists.
struct Plugin::State final : CurrentPlugin {
  struct Chunk {
    std::string owned;
    std::string_view view;  // the bytes; into `owned` or a borrowed buffer
    // False for the lent input, whose `owned` is empty: the store functions write through `owned`
    // and must refuse such a block.
    bool writable = true;
  };

  Manifest manifest;
  PluginOptions options;
  ::wasm::Store store;
  ::wasm::Instance* instance = nullptr;

  // Keyed by start offset, with the ordering that Find relies on. Map nodes do not move, which
  // keeps each `view` into its own `owned` valid while other blocks come and go.
  std::map<uint64_t, Chunk> blocks;
  // Starts above 0, since 0 means "no block" to the guest, and only ever grows. A stale offset
  // therefore never comes to name a newer block.
  uint64_t next_offset = 8;
  // Sum of the sizes of allocated blocks, without padding and without the lent input.
  uint64_t block_bytes = 0;
  // Kept from one call to the next; var_bytes counts both keys and values.
  std::map<std::string, std::string> vars;
  uint64_t var_bytes = 0;

  std::string_view input;
  uint64_t input_offset = 0;
  std::string output;
  std::optional<std::string> error;
  std::optional<int32_t> exit_code;
  int32_t last_rc = 0;
  int32_t http_status = 0;
  // Borrowed from the caller, and set only while Create or Call is running guest code.
  const base::Context* ctx = nullptr;

  explicit State(::wasm::StoreConfig cfg) : store(cfg) {}

  // Counts as 0 until Create has stored the instance, so also while the module is being
  // instantiated.
  uint64_t MemoryBytes() const {
    uint64_t n = 0;
    if (instance)
      if (auto* m = instance->memory()) n = m->bytes_.size();
    return n;
  }

  // Makes a zero-filled block and returns its offset. Blocks, variables and guest memory together
  // must stay within the one memory limit.
  base::Result<uint64_t> AllocRaw(uint64_t n) {
    uint64_t used = block_bytes + var_bytes + MemoryBytes();
    const uint64_t limit = options.memory_limit;
    // Testing n alone first keeps a huge n from wrapping the sum around and slipping under the
    // limit.
    if (n > limit || used + n > limit)
      return base::Failf("out of memory: cannot allocate a block of {} bytes (limit {} bytes)", n,
                         limit);
    uint64_t off = next_offset;
    // Rounds up to 8 bytes and takes at least 8, so even empty blocks get distinct offsets. With
    // next_offset at 8, a 13-byte block takes 16 and the next one starts at 24; an empty block
    // there moves it on to 32.
    next_offset += std::max<uint64_t>((n + 7) & ~uint64_t{7}, 8);
    Chunk& b = blocks[off];
    b.owned.assign(n, '\0');
    // Take the view only after `owned` has its final size; resizing the string later would leave
    // it dangling.
    b.view = b.owned;
    block_bytes += n;
    UpdateMemoryBudget();
    return off;
  }

  base::Result<uint64_t> Alloc(std::string_view bytes) override {
    uint64_t off = TRY(AllocRaw(bytes.size()));
    // Fills the bytes in place without resizing, so the view set by AllocRaw stays good.
    if (!bytes.empty()) std::memcpy(blocks[off].owned.data(), bytes.data(), bytes.size());
    return off;
  }

  // Ignores unknown offsets, a second free, and the input block, which Call removes itself and
  // which was never added to block_bytes.
  void Free(uint64_t off) {
    auto it = blocks.find(off);
    if (it == blocks.end() || off == input_offset) return;
    block_bytes -= it->second.view.size();
    blocks.erase(it);
    UpdateMemoryBudget();
  }

  // Guest memory may grow into what blocks and variables leave of the limit.
  void UpdateMemoryBudget() {
    // The min keeps the subtraction below from going under zero. Division rounds down to whole
    // pages: with a limit of 16 pages, a single byte in a block leaves the guest 15.
    uint64_t host = std::min(options.memory_limit, block_bytes + var_bytes);
    store.SetMemoryPageLimit(
        static_cast<uint32_t>((options.memory_limit - host) / ::wasm::Memory::kPageSize));
  }

  static base::Error BadOffset(uint64_t off) {
    return base::Error::New(fmt::format("invalid memory offset {}", off));
  }

  // The block holding [off, off+n) and the position of `off` in it.
  base::Result<std::pair<Chunk*, size_t>> Find(uint64_t off, uint64_t n) {
    // upper_bound gives the first block starting after `off`, so the one before it is the only
    // block that can hold it. For a 13-byte block at 8, off 12 with n 8 gives pos 4 and fits in
    // the 9 bytes left; off 16 with n 8 has only 5 left and fails; off 22 lies in the padding and
    // fails too.
    auto it = blocks.upper_bound(off);
    if (it == blocks.begin()) return base::Fail(BadOffset(off));
    --it;
    uint64_t pos = off - it->first;
    // Subtracting pos, already known to be below the size, avoids the overflow that pos + n could
    // have.
    if (pos >= it->second.view.size() || n > it->second.view.size() - pos)
      return base::Fail(BadOffset(off));
    return std::pair{&it->second, static_cast<size_t>(pos)};
  }

  // Takes only the exact start of a block and returns all of it, unlike Find, which accepts an
  // offset inside. The view is valid until that block is freed.
  base::Result<std::string_view> Block(uint64_t offset) const override {
    auto it = blocks.find(offset);
    if (it == blocks.end()) return base::Fail(BadOffset(offset));
    return it->second.view;
  }

  // Falls back to a background context outside a call, so callers never have to deal with a null
  // one.
  const base::Context& context() const override {
    static const base::Context background = base::Context::Background();
    return ctx ? *ctx : background;
  }

  void Log(base::Level level, std::string_view text) const {
    if (level < GlobalLogLevel()) return;
    options.logger.Log(level, Cut(text), {{"policy", options.policy}});
  }
};

namespace {

using State = Plugin::State;
using HostFn = std::function<base::Status(State&, Caller&, Args, Results)>;

// Registers `fn` with the store and links it under module and name. The wrapper captures the
// State's address, not a copy, so each plug-in needs its own set of functions.
void Define(State& s, ::wasm::Linker& linker, std::string_view module, std::string name,
            FuncType type, HostFn fn) {
  State* sp = &s;
  auto* f = s.store.AddHostFunction(
      std::move(type), [sp, fn](Caller& c, Args a, Results r) { return fn(*sp, c, a, r); }, name);
  linker.Define(std::string(module), std::move(name), ::wasm::Extern::Of(f));
}

// Reads the guest's i64 as unsigned, so a negative offset becomes a huge one and fails the
// lookups.
uint64_t U(const Value& v) { return static_cast<uint64_t>(v.i64()); }

// The unsigned char parameter matters: bytes from 0x80 up, as in UTF-8 text, would compare as
// negative in a signed char and be taken for control characters.
bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// A plug-in's request: {"url", "method", "headers"}.
base::Result<rego::GuardedRequest> ReadHttpRequest(std::string_view text) {
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
  // fails the next test.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("url") || !j["url"].is_string())
    return base::Fail("invalid HTTP request: want a JSON object with a \"url\" text");
  rego::GuardedRequest req;
  req.url = j["url"].get<std::string>();
  // A missing, empty or non-text method leaves the default of GuardedRequest in place; otherwise
  // "post" becomes "POST".
  if (auto m = j.find("method"); m != j.end() && m->is_string() && !m->get<std::string>().empty()) {
    req.method = m->get<std::string>();
    std::transform(req.method.begin(), req.method.end(), req.method.begin(),
                   [](unsigned char c) { return std::toupper(c); });
  }
  // A space or colon, like a line break, would change how the request line reads, so the method is
  // refused rather than repaired.
  if (HasControl(req.method) || req.method.find_first_of(" :") != std::string::npos)
    return base::Fail("invalid HTTP request: bad method");
  if (auto h = j.find("headers"); h != j.end() && h->is_object()) {
    for (auto it = h->begin(); it != h->end(); ++it) {
      // Values that are not text are written as JSON, so 5 becomes "5" and true becomes "true".
      std::string v = it->is_string() ? it->get<std::string>() : it->dump();
      // Names and values are joined as "name: value" below; a colon in the name would move the
      // split, and a line break in either would start another header.
      if (it.key().empty() || HasControl(it.key()) || it.key().find(':') != std::string::npos ||
          HasControl(v))
        return base::Failf("invalid HTTP request: bad header {}", nlohmann::json(it.key()).dump());
      req.headers.push_back(it.key() + ": " + v);
    }
  }
  return req;
}

// Defines the block, input, output, variable, HTTP and log functions of the kHostEnv module. A
// failed status returned from one of them, for instance through TRY, ends the guest's call; softer
// outcomes such as a missing key are reported as 0.
void DefineEnv(State& state, ::wasm::Linker& l) {
  auto env = [&](std::string name, FuncType t, HostFn fn) {
    Define(state, l, kHostEnv, std::move(name), std::move(t), std::move(fn));
  };
  env("alloc", {{I64}, {I64}}, [](State& s, Caller&, Args a, Results r) -> base::Status {
    r[0] = Value::I64(static_cast<int64_t>(TRY(s.AllocRaw(U(a[0])))));
    return base::Ok();
  });
  env("free", {{I64}, {}}, [](State& s, Caller&, Args a, Results) -> base::Status {
    s.Free(U(a[0]));
    return base::Ok();
  });
  auto length = [](State& s, Caller&, Args a, Results r) -> base::Status {
    auto it = s.blocks.find(U(a[0]));
    // An unknown offset, or one inside a block, gives 0 rather than an error, the same answer as
    // for an empty block.
    r[0] = Value::I64(it == s.blocks.end() ? 0 : static_cast<int64_t>(it->second.view.size()));
    return base::Ok();
  };
  env("length", {{I64}, {I64}}, length);
  env("length_unsafe", {{I64}, {I64}}, length);
  env("load_u8", {{I64}, {I32}}, [](State& s, Caller&, Args a, Results r) -> base::Status {
    auto [b, pos] = TRY(s.Find(U(a[0]), 1));
    r[0] = Value::I32(static_cast<uint8_t>(b->view[pos]));
    return base::Ok();
  });
  env("load_u64", {{I64}, {I64}}, [](State& s, Caller&, Args a, Results r) -> base::Status {
    auto [b, pos] = TRY(s.Find(U(a[0]), 8));
    uint64_t v;
    // Copied with memcpy because pos may be unaligned.
    std::memcpy(&v, b->view.data() + pos, 8);
    r[0] = Value::I64(static_cast<int64_t>(v));
    return base::Ok();
  });
  env("store_u8", {{I64, I32}, {}}, [](State& s, Caller&, Args a, Results) -> base::Status {
    auto [b, pos] = TRY(s.Find(U(a[0]), 1));
    if (!b->writable) return base::Fail(State::BadOffset(U(a[0])));
    // Keeps the low 8 bits of the i32. The block's view sees the change, as it covers the same
    // bytes.
    b->owned[pos] = static_cast<char>(a[1].i32());
    return base::Ok();
  });
  env("store_u64", {{I64, I64}, {}}, [](State& s, Caller&, Args a, Results) -> base::Status {
    auto [b, pos] = TRY(s.Find(U(a[0]), 8));
    if (!b->writable) return base::Fail(State::BadOffset(U(a[0])));
    uint64_t v = U(a[1]);
    std::memcpy(b->owned.data() + pos, &v, 8);
    return base::Ok();
  });
  env("input_length", {{}, {I64}}, [](State& s, Caller&, Args, Results r) -> base::Status {
    r[0] = Value::I64(static_cast<int64_t>(s.input.size()));
    return base::Ok();
  });
  env("input_offset", {{}, {I64}}, [](State& s, Caller&, Args, Results r) -> base::Status {
    r[0] = Value::I64(static_cast<int64_t>(s.input_offset));
    return base::Ok();
  });
  env("input_load_u8", {{I64}, {I32}}, [](State& s, Caller&, Args a, Results r) -> base::Status {
    uint64_t off = U(a[0]);
    // Offsets here count from the start of the input, not from input_offset; load_u8 with the
    // block offset reaches the same bytes.
    if (off >= s.input.size()) return base::Fail(State::BadOffset(off));
    r[0] = Value::I32(static_cast<uint8_t>(s.input[off]));
    return base::Ok();
  });
  env("input_load_u64", {{I64}, {I64}}, [](State& s, Caller&, Args a, Results r) -> base::Status {
    uint64_t off = U(a[0]);
    // The second test subtracts only once off is known to be below the size. With 10 bytes of
    // input, off 2 is the last that works.
    if (off >= s.input.size() || s.input.size() - off < 8) return base::Fail(State::BadOffset(off));
    uint64_t v;
    std::memcpy(&v, s.input.data() + off, 8);
    r[0] = Value::I64(static_cast<int64_t>(v));
    return base::Ok();
  });
  env("output_set", {{I64, I64}, {}}, [](State& s, Caller&, Args a, Results) -> base::Status {
    uint64_t off = U(a[0]), n = U(a[1]);
    // A length of 0 clears the output without looking at the offset, as Find would refuse an empty
    // block.
    if (n == 0) {
      s.output.clear();
      return base::Ok();
    }
    auto [b, pos] = TRY(s.Find(off, n));
    // Copies the bytes, so the guest may free or change the block afterwards. The range may start
    // inside a block but not run past its end.
    s.output.assign(b->view.substr(pos, n));
    return base::Ok();
  });
  env("error_set", {{I64}, {}}, [](State& s, Caller&, Args a, Results) -> base::Status {
    if (U(a[0]) == 0) {
      s.error.reset();
      return base::Ok();
    }
    // Unlike output_set, takes a whole block by its start and cuts the text to kMessageLimit. Call
    // reports this text only if the export also returns a non-zero code.
    s.error = std::string(Cut(TRY(s.Block(U(a[0])))));
    return base::Ok();
  });
  env("error_get", {{}, {I64}}, [](State& s, Caller&, Args, Results r) -> base::Status {
    // Each call allocates a new block that counts against the memory limit until the guest frees
    // it.
    r[0] = Value::I64(s.error ? static_cast<int64_t>(TRY(s.Alloc(*s.error))) : 0);
    return base::Ok();
  });
  env("config_get", {{I64}, {I64}}, [](State& s, Caller&, Args a, Results r) -> base::Status {
    std::string key(TRY(s.Block(U(a[0]))));
    auto it = s.manifest.config.find(key);
    // 0 means the key is missing; a key with an empty value gives a real offset whose length is 0.
    r[0] = Value::I64(
        it == s.manifest.config.end() ? 0 : static_cast<int64_t>(TRY(s.Alloc(it->second))));
    return base::Ok();
  });
  env("var_get", {{I64}, {I64}}, [](State& s, Caller&, Args a, Results r) -> base::Status {
    std::string key(TRY(s.Block(U(a[0]))));
    auto it = s.vars.find(key);
    r[0] = Value::I64(it == s.vars.end() ? 0 : static_cast<int64_t>(TRY(s.Alloc(it->second))));
    return base::Ok();
  });
  env("var_set", {{I64, I64}, {}}, [](State& s, Caller&, Args a, Results) -> base::Status {
    std::string key(TRY(s.Block(U(a[0]))));
    // The old entry goes first so that its bytes do not count against its replacement: going from
    // a 100-byte value to a 120-byte one needs only 20 bytes more. An offset of 0 for the value
    // stops here and so deletes the key.
    if (auto it = s.vars.find(key); it != s.vars.end()) {
      s.var_bytes -= it->first.size() + it->second.size();
      s.vars.erase(it);
    }
    if (U(a[1]) != 0) {
      std::string_view val = TRY(s.Block(U(a[1])));
      // Two limits apply: kVarLimit for the variables alone, then the memory limit they share with
      // blocks and guest memory.
      if (s.var_bytes + key.size() + val.size() > kVarLimit)
        return base::Failf("variable store is full: {} bytes at most", kVarLimit);
      uint64_t used = s.block_bytes + s.var_bytes + s.MemoryBytes();
      if (used + key.size() + val.size() > s.options.memory_limit)
        return base::Failf("out of memory: cannot store a variable of {} bytes (limit {} bytes)",
                           val.size(), s.options.memory_limit);
      s.var_bytes += key.size() + val.size();
      s.vars.emplace(std::move(key), std::string(val));
    }
    s.UpdateMemoryBudget();
    return base::Ok();
  });
  env("http_request", {{I64, I64}, {I64}},
      [](State& s, Caller&, Args a, Results r) -> base::Status {
        auto req = TRY(ReadHttpRequest(TRY(s.Block(U(a[0])))));
        if (U(a[1]) != 0) req.body = std::string(TRY(s.Block(U(a[1]))));
        const auto& allowed = s.manifest.allowed_hosts;
        auto check = [&](const std::string& url, const std::string& host) -> base::Status {
          // The host must equal an entry of allowed_hosts exactly; there are no wildcards, and an
          // empty list allows nothing.
          if (std::find(allowed.begin(), allowed.end(), host) == allowed.end())
            return base::Failf("HTTP request to '{}' is not allowed", url);
          return base::Ok();
        };
        // Cleared before the fetch, so that http_status_code does not show the previous request's
        // status while this one has none.
        s.http_status = 0;
        auto resp = TRY(rego::FetchGuarded(s.context(), req, check, s.options.public_targets_only));
        s.http_status = static_cast<int32_t>(resp.status_code);
        r[0] = Value::I64(static_cast<int64_t>(TRY(s.Alloc(resp.body))));
        return base::Ok();
      });
  env("http_status_code", {{}, {I32}}, [](State& s, Caller&, Args, Results r) -> base::Status {
    r[0] = Value::I32(s.http_status);
    return base::Ok();
  });
  // Newer kits ask for the response headers after a request; hosts hand them
  // out only when enabled, which this one never is: no headers (0).
  env("http_headers", {{}, {I64}}, [](State&, Caller&, Args, Results r) -> base::Status {
    r[0] = Value::I64(0);
    return base::Ok();
  });
  const std::pair<const char*, base::Level> levels[] = {{"log_trace", base::Level::kTrace},
                                                        {"log_debug", base::Level::kDebug},
                                                        {"log_info", base::Level::kInfo},
                                                        {"log_warn", base::Level::kWarn},
                                                        {"log_error", base::Level::kError}};
  // The five log functions differ only in the level each one captures; State::Log drops texts
  // below the global level.
  for (auto [name, level] : levels) {
    env(name, {{I64}, {}}, [level](State& s, Caller&, Args a, Results) -> base::Status {
      s.Log(level, TRY(s.Block(U(a[0]))));
      return base::Ok();
    });
  }
  env("get_log_level", {{}, {I32}}, [](State&, Caller&, Args, Results r) -> base::Status {
    r[0] = Value::I32(static_cast<int32_t>(GlobalLogLevel()));
    return base::Ok();
  });
}

// Guest memory [ptr, ptr+n), or none when out of bounds.
uint8_t* Mem(Caller& c, uint32_t ptr, uint64_t n) {
  auto m = c.MemoryBytes();
  // Checks ptr first and subtracts, so no sum can wrap. The length is 64-bit so that callers can
  // pass a product of count and entry size without losing high bits.
  if (ptr > m.size() || n > m.size() - ptr) return nullptr;
  return m.data() + ptr;
}

bool PutU32(Caller& c, uint32_t ptr, uint32_t v) {
  uint8_t* p = Mem(c, ptr, 4);
  if (p) std::memcpy(p, &v, 4);
  return p != nullptr;
}

bool PutU64(Caller& c, uint32_t ptr, uint64_t v) {
  uint8_t* p = Mem(c, ptr, 8);
  if (p) std::memcpy(p, &v, 8);
  return p != nullptr;
}

uint32_t A32(const Value& v) { return static_cast<uint32_t>(v.i32()); }

using WasiFn = std::function<int32_t(State&, Caller&, Args)>;

// poll_oneoff for clock subscriptions only: sleeps until the earliest one is
// due, never past the call's deadline, and reports the clocks then due.
int32_t PollClocks(State& s, Caller& c, Args a) {
  constexpr uint32_t kSub = 48, kEvent = 32;
  uint32_t in = A32(a[0]), out = A32(a[1]), n = A32(a[2]);
  if (n == 0) return kErrnoInval;
  // Checks both arrays as a whole, with 64-bit products, so the Mem calls in the loops below
  // cannot return null. It also bounds n by the size of guest memory before the vector is
  // allocated.
  if (!Mem(c, in, uint64_t{n} * kSub) || !Mem(c, out, uint64_t{n} * kEvent)) return kErrnoFault;
  using Clock = std::chrono::steady_clock;
  auto now = Clock::now();
  std::vector<Clock::time_point> due(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* sub = Mem(c, in + i * kSub, kSub);
    if (sub[8] != 0) return kErrnoNosys;  // file descriptors: nothing to wait for
    uint64_t timeout;
    uint16_t flags;
    std::memcpy(&timeout, sub + 24, 8);
    std::memcpy(&flags, sub + 40, 2);
    uint64_t wait_ns = timeout;
    if (flags & 1) {  // absolute time on the clock
      uint32_t id;
      std::memcpy(&id, sub + 16, 4);
      auto base = id == 0 ? std::chrono::system_clock::now().time_since_epoch()
                          : Clock::now().time_since_epoch();
      auto base_ns =
          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(base).count());
      // A time already past waits 0. With a timeout of 5 s on a clock reading 3 s the wait is 2 s;
      // on one reading 6 s it is 0.
      wait_ns = timeout > base_ns ? timeout - base_ns : 0;
    }
    // Caps the wait at 24 hours, as a timeout near the 64-bit maximum would overflow the signed
    // time point on the next line.
    wait_ns = std::min<uint64_t>(wait_ns, uint64_t{24} * 3600 * 1'000'000'000);
    due[i] = now + std::chrono::nanoseconds(wait_ns);
  }
  auto first = *std::min_element(due.begin(), due.end());
  auto until = std::min(first, s.context().Deadline());
  // Sleeps at most 10 ms at a time so that a cancellation is noticed soon.
  while (Clock::now() < until && !s.context().Cancelled())
    std::this_thread::sleep_for(
        std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(10)));
  uint32_t events = 0;
  now = Clock::now();
  for (uint32_t i = 0; i < n; ++i) {
    // A wait cut short can leave no clock due and report 0 events; if the context is done, the
    // wrapper in DefineWasi then fails the call anyway.
    if (due[i] > now) continue;
    uint8_t* ev = Mem(c, out + events * kEvent, kEvent);
    // Zero bytes stand for error "success" and event type "clock"; only userdata, copied below,
    // tells the guest which subscription fired.
    std::memset(ev, 0, kEvent);
    std::memcpy(ev, Mem(c, in + i * kSub, 8), 8);  // userdata
    ++events;
  }
  return PutU32(c, A32(a[3]), events) ? kErrnoSuccess : kErrnoFault;
}

// WASI functions by name. Each returns an error number, which the wrapper in DefineWasi stores as
// the guest's result, so bad pointers are reported to the guest instead of ending its call.
const std::map<std::string, WasiFn, std::less<>>& WasiFunctions() {
  static const auto* m = new std::map<std::string, WasiFn, std::less<>>{
      {"fd_write",
       [](State& s, Caller& c, Args a) -> int32_t {
         uint32_t fd = A32(a[0]), iovs = A32(a[1]), n = A32(a[2]);
         if (fd != 1 && fd != 2) return kErrnoBadf;
         std::string text;
         uint64_t total = 0;
         for (uint32_t i = 0; i < n; ++i) {
           uint8_t* iov = Mem(c, iovs + 8 * i, 8);
           if (!iov) return kErrnoFault;
           uint32_t ptr, len;
           std::memcpy(&ptr, iov, 4);
           std::memcpy(&len, iov + 4, 4);
           uint8_t* p = Mem(c, ptr, len);
           if (!p) return kErrnoFault;
           // Stops collecting once the text has reached the limit, but total still counts every
           // piece, so the guest sees a full write and does not retry the rest.
           if (text.size() < kMessageLimit) text.append(reinterpret_cast<char*>(p), len);
           total += len;
         }
         while (!text.empty() && text.back() == '\n') text.pop_back();
         // One fd_write makes at most one debug entry, without its trailing line breaks; standard
         // output and error are not told apart.
         if (!text.empty()) s.options.logger.Debug(Cut(text), {{"policy", s.options.policy}});
         return PutU32(c, A32(a[3]), static_cast<uint32_t>(total)) ? kErrnoSuccess : kErrnoFault;
       }},
      {"fd_read",
       [](State&, Caller& c, Args a) -> int32_t {
         if (A32(a[0]) != 0) return kErrnoBadf;
         // Reports 0 bytes read, which is end of file: standard input is always empty.
         return PutU32(c, A32(a[3]), 0) ? kErrnoSuccess : kErrnoFault;
       }},
      {"fd_close",
       [](State&, Caller&, Args a) -> int32_t {
         // Accepted without effect, so descriptors 0 to 2 remain usable after a close.
         return A32(a[0]) <= 2 ? kErrnoSuccess : kErrnoBadf;
       }},
      {"fd_seek",
       [](State&, Caller&, Args a) -> int32_t {
         // The three standard streams exist but cannot be positioned; other descriptors do not
         // exist.
         return A32(a[0]) <= 2 ? kErrnoSpipe : kErrnoBadf;
       }},
      {"fd_fdstat_get",
       [](State&, Caller& c, Args a) -> int32_t {
         if (A32(a[0]) > 2) return kErrnoBadf;
         uint8_t* p = Mem(c, A32(a[1]), 24);
         if (!p) return kErrnoFault;
         std::memset(p, 0, 24);
         p[0] = 2;                                   // character device
         uint64_t rights = A32(a[0]) == 0 ? 2 : 64;  // fd_read or fd_write
         std::memcpy(p + 8, &rights, 8);
         return kErrnoSuccess;
       }},
      {"fd_filestat_get",
       [](State&, Caller& c, Args a) -> int32_t {
         if (A32(a[0]) > 2) return kErrnoBadf;
         uint8_t* p = Mem(c, A32(a[1]), 64);
         if (!p) return kErrnoFault;
         std::memset(p, 0, 64);
         // The file type, with the same value as in fd_fdstat_get, so both describe a character
         // device.
         p[16] = 2;
         return kErrnoSuccess;
       }},
      {"fd_prestat_get", [](State&, Caller&, Args) -> int32_t { return kErrnoBadf; }},
      {"environ_sizes_get",
       [](State&, Caller& c, Args a) -> int32_t {
         // No entries and no bytes, which is why environ_get can succeed without writing anything.
         return PutU32(c, A32(a[0]), 0) && PutU32(c, A32(a[1]), 0) ? kErrnoSuccess : kErrnoFault;
       }},
      {"args_sizes_get",
       [](State&, Caller& c, Args a) -> int32_t {
         // Likewise no arguments, so args_get has nothing to fill in.
         return PutU32(c, A32(a[0]), 0) && PutU32(c, A32(a[1]), 0) ? kErrnoSuccess : kErrnoFault;
       }},
      {"environ_get", [](State&, Caller&, Args) -> int32_t { return kErrnoSuccess; }},
      {"args_get", [](State&, Caller&, Args) -> int32_t { return kErrnoSuccess; }},
      {"clock_res_get",
       [](State&, Caller& c, Args a) -> int32_t {
         if (A32(a[0]) > 3) return kErrnoInval;
         return PutU64(c, A32(a[1]), 1000) ? kErrnoSuccess : kErrnoFault;
       }},
      {"clock_time_get",
       [](State&, Caller& c, Args a) -> int32_t {
         uint64_t ns;
         switch (A32(a[0])) {
           case 0:
             ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
             break;
           case 1:
           case 2:
           case 3:
             ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
             break;
           default:
             return kErrnoInval;
         }
         return PutU64(c, A32(a[2]), ns) ? kErrnoSuccess : kErrnoFault;
       }},
      {"random_get",
       [](State&, Caller& c, Args a) -> int32_t {
         uint32_t n = A32(a[1]);
         uint8_t* p = Mem(c, A32(a[0]), n);
         if (!p) return kErrnoFault;
         return n == 0 || RAND_bytes(p, static_cast<int>(n)) == 1 ? kErrnoSuccess : kErrnoFault;
       }},
      {"sched_yield", [](State&, Caller&, Args) -> int32_t { return kErrnoSuccess; }},
      {"poll_oneoff", &PollClocks},
  };
  return *m;
}

// Walks the module's own imports and defines each WASI function with the type the module declares.
// Names not in the table are linked too and answer "not implemented" only when called, so an
// unused import does not stop the module from loading.
void DefineWasi(State& state, ::wasm::Linker& l, const ::wasm::Module& mod) {
  for (const auto& imp : mod.imports()) {
    if (imp.module != kWasi || imp.kind != ::wasm::ExternKind::kFunc) continue;
    const FuncType& t = mod.Type(imp.index);
    if (imp.name == "proc_exit") {
      Define(state, l, kWasi, imp.name, t, [](State& s, Caller&, Args a, Results) -> base::Status {
        int32_t code = a.empty() ? 0 : a[0].i32();
        // Call reads the code from here; the failed status below serves to unwind the guest, which
        // proc_exit must not return to, even for code 0.
        s.exit_code = code;
        return base::Fail(
            base::Error::WithPayload(ExitRequest{code}, fmt::format("exit status {}", code)));
      });
      continue;
    }
    const auto& fns = WasiFunctions();
    auto it = fns.find(imp.name);
    WasiFn fn = it != fns.end() ? it->second : WasiFn{};
    bool shaped = t.results.size() == 1 && t.results[0] == I32 &&
                  std::all_of(t.params.begin(), t.params.end(),
                              [](ValType v) { return v == I32 || v == I64; });
    Define(state, l, kWasi, imp.name, t,
           [fn, shaped](State& s, Caller& c, Args a, Results r) -> base::Status {
             // With no result there is nowhere to put an error number, so the function is not run
             // at all.
             if (r.empty()) return base::Ok();
             // A signature other than the interface's own gets "not implemented".
             r[0] = Value::I32(fn && shaped ? fn(s, c, a) : kErrnoNosys);
             // A call that waited (poll_oneoff) may have used up the time.
             if (s.context().Done())
               return base::Fail(s.context().Cancelled() ? "context canceled"
                                                         : "context deadline exceeded");
             return base::Ok();
           });
  }
}

}  // namespace

// Defaulted here because destroying the State needs its full definition.
Plugin::~Plugin() = default;

base::Result<std::unique_ptr<Plugin>> Plugin::Create(const base::Context& ctx,
                                                     const Manifest& manifest,
                                                     PluginOptions options) {
  auto mod = TRY(CompileCached(manifest.module));
  ::wasm::StoreConfig cfg;
  // Must come before options is moved into the State. 65536 pages of 64 KiB are the 4 GiB a 32-bit
  // guest can address; a limit of 1 MiB gives 16 pages.
  cfg.max_memory_pages = static_cast<uint32_t>(
      std::min<uint64_t>(options.memory_limit / ::wasm::Memory::kPageSize, 65536));
  std::unique_ptr<Plugin> p(new Plugin());
  p->state_ = std::make_unique<State>(cfg);
  State& s = *p->state_;
  s.manifest = manifest;
  // The compiled module replaces the bytes, so the plug-in's copy of them is dropped.
  s.manifest.module.clear();
  s.options = std::move(options);
  ::wasm::Linker linker;
  DefineEnv(s, linker);
  if (s.options.wasi) DefineWasi(s, linker, *mod);
  for (auto& f : s.options.functions) {
    auto fn = f.fn;
    Define(s, linker, f.module, f.name, f.type,
           [fn](State& st, Caller&, Args a, Results r) { return fn(st, a, r); });
  }
  ::wasm::CallOptions co;
  co.cancel = ctx.CancelFlag();
  if (ctx.HasDeadline()) co.deadline = ctx.Deadline();
  // Set before instantiation, as start and initialisation code may already call host functions.
  // Only the caller's context limits this phase; the manifest's timeout applies to Call.
  s.ctx = &ctx;
  s.instance = TRY(s.store.Instantiate(mod, linker, co));
  auto st = s.store.RunInitialize(*s.instance, co);
  s.ctx = nullptr;
  if (!st) return base::Fail(base::Wrap("initialising the module", st.error()));
  return p;
}

bool Plugin::FunctionExists(std::string_view name) const {
  return state_->instance->ExportedFunction(name) != nullptr;
}

int32_t Plugin::last_rc() const { return state_->last_rc; }

// Runs one export and collects its result. The input is lent, not copied, so the caller's buffer
// must live until this returns.
base::Result<CallOutput> Plugin::Call(const base::Context& ctx, std::string_view name,
                                      std::string_view input) {
  State& s = *state_;
  ::wasm::Function* fn = s.instance->ExportedFunction(name);
  // Returns before the reset, so an unknown name leaves last_rc and the other results of the
  // previous call as they were.
  if (!fn) return base::Failf("function not found: {}", name);
  s.output.clear();
  s.error.reset();
  s.exit_code.reset();
  s.last_rc = 0;
  s.input = input;
  s.input_offset = s.next_offset;
  // Reserves the input's offsets just as AllocRaw does, so 10 bytes of input take 16. Its size is
  // left out of block_bytes and does not use up the memory limit.
  s.next_offset += std::max<uint64_t>((input.size() + 7) & ~uint64_t{7}, 8);
  s.blocks[s.input_offset] = State::Chunk{{}, input, false};
  s.ctx = &ctx;

  ::wasm::CallOptions co;
  co.cancel = ctx.CancelFlag();
  auto deadline = ctx.Deadline();
  if (s.manifest.timeout)
    deadline = std::min(deadline, std::chrono::steady_clock::now() + *s.manifest.timeout);
  // The maximum time point means no deadline, neither from the context nor from the manifest.
  if (deadline != std::chrono::steady_clock::time_point::max()) co.deadline = deadline;
  co.context = &s;
  auto res = s.store.Call(fn, {}, co);

  // Done before the result is examined, so that every path below leaves no view of the caller's
  // buffer behind. Erased directly, as Free refuses the input block.
  s.blocks.erase(s.input_offset);
  s.input_offset = 0;
  s.input = {};
  s.ctx = nullptr;

  if (!res) {
    // Comes first because proc_exit surfaces as a failed call. Code 0 is a success with the output
    // set so far; any other code is an error, and a text from error_set is not used.
    if (s.exit_code) {
      s.last_rc = *s.exit_code;
      if (*s.exit_code == 0) return CallOutput{0, std::move(s.output)};
      return base::Failf("plug-in exited with code {}", *s.exit_code);
    }
    const auto* trap = base::As<::wasm::Trap>(res.error());
    // Errors that are not traps pass through unchanged.
    if (!trap) return base::Fail(res.error());
    std::string msg = trap->message;
    // A deadline trap also covers cancellation, and the context tells which it was. The text
    // becomes, for example, "runtime error: context deadline exceeded (wasm trap)".
    if (trap->deadline)
      msg = ctx.Cancelled() ? "context canceled" : "context deadline exceeded";
    else if (trap->out_of_memory || s.store.memory_exhausted())
      msg = fmt::format("out of memory: {}", trap->message);
    std::string text = fmt::format("runtime error: {} (wasm trap)", msg);
    std::string trace = ::wasm::FormatTrace(*trap);
    if (!trace.empty()) text += "\n" + trace;
    return base::Fail(base::Error::WithCause(std::move(text), res.error()));
  }
  // An export without a result counts as returning 0.
  int32_t rc = res->empty() ? 0 : (*res)[0].i32();
  s.last_rc = rc;
  // An error text with code 0 is ignored. A non-zero code without a text is returned as a normal
  // CallOutput, so callers must check its code.
  if (rc != 0 && s.error) return base::Fail(*s.error);
  return CallOutput{rc, std::move(s.output)};
}

}  // namespace qb::policies::engine::wasm
