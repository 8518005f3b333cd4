// Fuzz target over the backend answers the platform actions read: the input
// is decoded as one response message (the first byte picks which), then
// converted into the actions' records and written as JSON, as a command
// prints them. Unknown enum numbers, out-of-range times and absent records
// must give the records' fallbacks, never a crash.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/deployments.h"
#include "platform/environments.h"
#include "platform/products.h"
#include "platform/projects.h"

namespace {

namespace pb = ::backend::v1;
using namespace qb::platform;

template <class M>
bool Decode(const std::string& body, M* m) {
  return m->ParseFromString(body);
}

void Dump(const base::Json& j) { (void)j.dump(); }

const std::vector<std::function<void(const std::string&)>>& Readers() {
  static const std::vector<std::function<void(const std::string&)>> kReaders = {
      [](const std::string& b) {
        pb::ProductsServiceListResponse m;
        if (!Decode(b, &m)) return;
        ProductListResult r;
        for (const auto& p : m.products()) r.products.push_back(*ProductDetailOf(&p));
        r.pagination = PaginationOf(m.has_pagination(), m.pagination());
        Dump(ToJson(r));
      },
      [](const std::string& b) {
        pb::ProductsServiceGetVersionResponse m;
        if (!Decode(b, &m)) return;
        Dump(ToJson(ProductVersionDescribeResult{
            ProductVersionOf(m.has_version() ? &m.version() : nullptr)}));
        (void)AttachmentsOf(m.version());
      },
      [](const std::string& b) {
        pb::ProjectsServiceListResponse m;
        if (!Decode(b, &m)) return;
        ProjectListResult r;
        for (const auto& p : m.results()) r.projects.push_back(*ProjectOf(&p));
        Dump(ToJson(r));
      },
      [](const std::string& b) {
        pb::ProjectsServiceDescribeResponse m;
        if (!Decode(b, &m)) return;
        Dump(ToJson(ProjectDescribeResult{ProjectOf(m.has_project() ? &m.project() : nullptr)}));
      },
      [](const std::string& b) {
        pb::ProjectsServiceDescribeProjectVersionResponse m;
        if (!Decode(b, &m)) return;
        Dump(ToJson(
            ProjectVersionDescribeOf(m.has_project_version() ? &m.project_version() : nullptr)));
      },
      [](const std::string& b) {
        pb::EnvironmentsServiceListResponse m;
        if (!Decode(b, &m)) return;
        EnvironmentListResult r;
        for (const auto& e : m.environments()) r.environments.push_back(*EnvironmentOf(&e));
        Dump(ToJson(r));
      },
      [](const std::string& b) {
        pb::LogicalEnvironmentsServiceListResponse m;
        if (!Decode(b, &m)) return;
        LogicalEnvironmentListResult r;
        for (const auto& e : m.logical_environments())
          r.logical_environments.push_back(*LogicalEnvironmentOf(&e));
        Dump(ToJson(r));
      },
      [](const std::string& b) {
        pb::EnvironmentsServiceListDeploymentRecordsResponse m;
        if (!Decode(b, &m)) return;
        DeploymentRecordListResult r;
        for (const auto& d : m.deployment_records())
          r.deployment_records.push_back(*DeploymentRecordOf(&d));
        Dump(ToJson(r));
      },
  };
  return kReaders;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& readers = Readers();
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  readers[data[0] % readers.size()](body);
  return 0;
}
