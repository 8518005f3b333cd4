// Decodes one ProjectsServiceListResponse of ITEMS items ROUNDS times, in
// the wire form and in JSON, and prints items decoded per second for each.
// With OUT_DIR it first writes the two encodings there (list.binpb,
// list.json) so that the peer decodes the same bytes.
//
//   qb-platformapi-bench [ITEMS] [ROUNDS] [OUT_DIR]
#include <google/protobuf/util/json_util.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "backend/v1/projects.pb.h"

namespace pb = ::backend::v1;

static pb::ProjectsServiceListResponse MakeList(int items) {
  pb::ProjectsServiceListResponse r;
  for (int i = 0; i < items; i++) {
    auto* p = r.add_results();
    p->set_id("0b9a6d3c-1f2e-4a5b-8c7d-" + std::to_string(100000000000LL + i));
    p->set_name("project-" + std::to_string(i));
    p->set_description("A project of the benchmark, number " + std::to_string(i));
    p->mutable_organization()->set_id("org-1");
    p->mutable_organization()->set_name("acme");
    p->mutable_latest_version()->set_id("v-" + std::to_string(i));
    p->mutable_latest_version()->set_version("1.2." + std::to_string(i));
    p->mutable_created_at()->set_seconds(1700000000 + i);
    p->mutable_updated_at()->set_seconds(1700100000 + i);
    auto* prod = p->add_products();
    prod->set_id("prod-" + std::to_string(i % 7));
    prod->set_name("product " + std::to_string(i % 7));
    p->mutable_repository()->set_name("repo-" + std::to_string(i));
    p->mutable_repository()->set_url("https://git.example.com/acme/repo-" + std::to_string(i));
  }
  r.mutable_pagination()->set_page(1);
  r.mutable_pagination()->set_page_size(items);
  r.mutable_pagination()->set_total_count(items);
  r.mutable_pagination()->set_total_pages(1);
  return r;
}

template <class F>
static double ItemsPerSecond(int items, int rounds, F&& decode) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; i++) decode();
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return static_cast<double>(items) * rounds / took.count();
}

int main(int argc, char** argv) {
  int items = argc > 1 ? std::stoi(argv[1]) : 1000;
  int rounds = argc > 2 ? std::stoi(argv[2]) : 1000;
  pb::ProjectsServiceListResponse list = MakeList(items);
  std::string bin = list.SerializeAsString(), json;
  if (!google::protobuf::util::MessageToJsonString(list, &json).ok()) return 1;
  if (argc > 3) {
    std::ofstream(std::string(argv[3]) + "/list.binpb", std::ios::binary) << bin;
    std::ofstream(std::string(argv[3]) + "/list.json") << json;
  }
  size_t sink = 0;
  double b = ItemsPerSecond(items, rounds, [&] {
    pb::ProjectsServiceListResponse r;
    if (!r.ParseFromString(bin)) std::abort();
    sink += r.results_size();
  });
  int json_rounds = rounds / 10 > 0 ? rounds / 10 : 1;
  double j = ItemsPerSecond(items, json_rounds, [&] {
    pb::ProjectsServiceListResponse r;
    if (!google::protobuf::util::JsonStringToMessage(json, &r).ok()) std::abort();
    sink += r.results_size();
  });
  std::printf("binary %.0f\njson %.0f\nbytes %zu %zu\nsink %zu\n", b, j, bin.size(), json.size(),
              sink);
  return 0;
}
