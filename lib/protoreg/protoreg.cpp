#include "protoreg/protoreg.h"

#include <google/protobuf/generated_message_reflection.h>

#include <mutex>

namespace pbi = google::protobuf::internal;

// The linker gathers the entries that cmake/proto_register.py puts in every
// generated file into one array between these two symbols; weak, so an
// executable without generated files still links.
extern "C" {
extern const pbi::DescriptorTable* const __start_qb_pb_files[] __attribute__((weak));
extern const pbi::DescriptorTable* const __stop_qb_pb_files[] __attribute__((weak));
}

// Generated files that keep protoc's static registration (those compiled
// into protobuf's and gRPC's archives: descriptor.proto and the well-known
// types) call the runner's constructor before main. An executable that
// links protoreg_deferred (lib/protoreg/CMakeLists.txt) has the linker send
// those calls here instead, so they wait with ours; `__real_` then names
// protobuf's constructor, and is null in an executable linked without it.
#define QB_RUNNER_CTOR _ZN6google8protobuf8internal20AddDescriptorsRunnerC1EPKNS1_15DescriptorTableE
#define QB_CONCAT2(a, b) a##b
#define QB_CONCAT(a, b) QB_CONCAT2(a, b)
extern "C" {
void QB_CONCAT(__real_, QB_RUNNER_CTOR)(void* self, const pbi::DescriptorTable* table)
    __attribute__((weak));
void QB_CONCAT(__wrap_, QB_RUNNER_CTOR)(void* self, const pbi::DescriptorTable* table);
}

namespace {

// Filled by static initialisers only, before main and any other thread.
struct Deferred {
  static constexpr int kMax = 64;
  const pbi::DescriptorTable* tables[kMax];
  int count;
};
constinit Deferred deferred{};

void AddFile(const pbi::DescriptorTable* table) {
  if (auto* real = &QB_CONCAT(__real_, QB_RUNNER_CTOR)) {
    // The runner is an empty object: its constructor only adds the file.
    alignas(pbi::AddDescriptorsRunner) char self[sizeof(pbi::AddDescriptorsRunner)];
    real(self, table);
    return;
  }
  pbi::AddDescriptorsRunner run(table);
}

}  // namespace

extern "C" void QB_CONCAT(__wrap_, QB_RUNNER_CTOR)(void*, const pbi::DescriptorTable* table) {
  if (deferred.count == Deferred::kMax) return AddFile(table);
  deferred.tables[deferred.count++] = table;
}

namespace protoreg {

void RegisterAll() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int i = 0; i < deferred.count; ++i) AddFile(deferred.tables[i]);
    if (!__start_qb_pb_files) return;
    for (const pbi::DescriptorTable* const* t = __start_qb_pb_files; t != __stop_qb_pb_files; ++t)
      AddFile(*t);
  });
}

}  // namespace protoreg
