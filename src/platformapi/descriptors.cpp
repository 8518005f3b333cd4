#include "platformapi/descriptors.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <map>
#include <memory>
#include <mutex>

#include "connect/gzip.h"

namespace qb::platformapi {
namespace {

// One slot per file, each made under its own once-flag so that a slow first
// call for one file holds up no other file.
struct GzipSlot {
  std::once_flag once;
  std::string bytes;
};

}  // namespace

std::vector<std::string> EnumNames(const google::protobuf::EnumDescriptor* desc,
                                   std::string_view strip_prefix) {
  std::vector<std::string> out;
  if (!desc) return out;
  out.reserve(desc->value_count());
  for (int i = 0; i < desc->value_count(); i++) {
    std::string_view name = desc->value(i)->name();
    if (!strip_prefix.empty() && name.starts_with(strip_prefix))
      name.remove_prefix(strip_prefix.size());
    out.emplace_back(name);
  }
  return out;
}

std::optional<int> EnumValue(const google::protobuf::EnumDescriptor* desc, std::string_view name) {
  if (!desc) return std::nullopt;
  const auto* v = desc->FindValueByName(std::string(name));
  if (!v) return std::nullopt;
  return v->number();
}

const std::string& FileDescriptorGzip(const google::protobuf::FileDescriptor* file) {
  static std::mutex mu;
  static std::map<const google::protobuf::FileDescriptor*, std::unique_ptr<GzipSlot>> slots;
  GzipSlot* slot;
  {
    std::lock_guard lock(mu);
    auto& s = slots[file];
    if (!s) s = std::make_unique<GzipSlot>();
    slot = s.get();
  }
  std::call_once(slot->once, [&] {
    google::protobuf::FileDescriptorProto proto;
    if (file) file->CopyTo(&proto);
    slot->bytes = connectproto::Gzip(proto.SerializeAsString());
  });
  return slot->bytes;
}

const google::protobuf::MethodDescriptor* Procedure(const google::protobuf::FileDescriptor* file,
                                                    std::string_view service,
                                                    std::string_view method) {
  if (!file) return nullptr;
  const auto* s = file->FindServiceByName(std::string(service));
  return s ? s->FindMethodByName(std::string(method)) : nullptr;
}

std::string ProcedurePath(std::string_view service_full_name, std::string_view method) {
  std::string out;
  out.reserve(service_full_name.size() + method.size() + 2);
  out += '/';
  out += service_full_name;
  out += '/';
  out += method;
  return out;
}

base::Status WalkOffsetPages(int page_size, const OffsetPageFetch& fetch) {
  for (int page = 1;; page++) {
    backend::v1::OffsetPaginationRequest req;
    req.set_page(page);
    req.set_page_size(page_size);
    auto answer = TRY(fetch(req));
    if (!answer || page >= answer->total_pages()) return {};
  }
}

}  // namespace qb::platformapi
