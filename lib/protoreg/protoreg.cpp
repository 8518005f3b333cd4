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

namespace protoreg {

void RegisterAll() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!__start_qb_pb_files) return;
    for (const pbi::DescriptorTable* const* t = __start_qb_pb_files; t != __stop_qb_pb_files; ++t)
      pbi::AddDescriptorsRunner run(*t);
  });
}

}  // namespace protoreg
