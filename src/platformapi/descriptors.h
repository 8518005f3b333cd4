// What the backend.v1 package offers beside its generated code: the
// declared names of an enum and the look-up of a value by name, the gzip
// form of a file's descriptor, the descriptor of a method by name, and the
// walk over an offset-paged list.
//
//   auto kinds = platformapi::EnumNames(pb::KnowledgeBaseItemKind_descriptor(),
//   "KNOWLEDGE_BASE_ITEM_KIND_"); const auto* m =
//   platformapi::Procedure(pb::InfozRequest::descriptor()->file(), "StatusService", "Infoz");
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/v1/pagination.pb.h"
#include "base/error.h"

namespace google::protobuf {
class EnumDescriptor;
class FileDescriptor;
class MethodDescriptor;
}  // namespace google::protobuf

namespace qb::platformapi {

// The declared value names in declaration order, each less `strip_prefix`
// where it starts with it.
std::vector<std::string> EnumNames(const google::protobuf::EnumDescriptor* desc,
                                   std::string_view strip_prefix = "");

// The number of a declared value name; none for any other name.
std::optional<int> EnumValue(const google::protobuf::EnumDescriptor* desc, std::string_view name);

// The file's serialised descriptor as a gzip stream, made on the first call
// (once, also when threads ask at the same time) and the same bytes after.
const std::string& FileDescriptorGzip(const google::protobuf::FileDescriptor* file);

// The method `method` of the service named `service` ("StatusService")
// declared in `file`; null when either is missing.
const google::protobuf::MethodDescriptor* Procedure(const google::protobuf::FileDescriptor* file,
                                                    std::string_view service,
                                                    std::string_view method);

// "/backend.v1.StatusService/Infoz": a slash, the service's full name, a
// slash and the method's name as declared.
std::string ProcedurePath(std::string_view service_full_name, std::string_view method);

// One page of an offset-paged list: the answer's paging, or none when the
// answer carried none.
using OffsetPageFetch =
    std::function<base::Result<std::optional<backend::v1::OffsetPaginationResponse>>(
        const backend::v1::OffsetPaginationRequest& page)>;

// Asks for page 1, 2, ... with `page_size` while the page just read is
// below the answer's total_pages; stops at an answer without paging and at
// the first failure, which it returns.
base::Status WalkOffsetPages(int page_size, const OffsetPageFetch& fetch);

}  // namespace qb::platformapi
