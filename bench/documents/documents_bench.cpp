// documents_bench cyclonedx DOC            ValidateCycloneDX as the crafter calls it
// documents_bench schema SCHEMA DOC RES...  the same validator on other schema texts
// documents_bench compile                  first-use compile times of the large families
//
// Each validating mode prints "valid" or "invalid <first line>" as its last
// line, for run.sh to time whole processes.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/files.h"
#include "jsonschema/jsonschema.h"
#include "materials/schemavalidators/schemavalidators.h"

namespace sv = qb::materials::schemavalidators;

namespace {

int Report(const base::Status& s) {
  if (s) {
    std::puts("valid");
    return 0;
  }
  std::string first = s.error().Message().substr(0, s.error().Message().find('\n'));
  std::printf("invalid %s\n", first.c_str());
  return 0;
}

std::string Read(const char* path) {
  auto bytes = base::ReadFile(path);
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().what());
    std::exit(2);
  }
  return *bytes;
}

double Ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
      .count();
}

int Compile() {
  auto min_bom = jsonschema::Document::Parse(R"({"bomFormat":"CycloneDX","specVersion":"1.6"})");
  auto t = std::chrono::steady_clock::now();
  (void)sv::ValidateCycloneDX((*min_bom)->Root(), "");
  std::printf("compile cyclonedx: %.1f ms (target < 100)\n", Ms(t));
  auto min_api = jsonschema::Document::Parse(R"({"asyncapi":"3.0.0"})");
  t = std::chrono::steady_clock::now();
  (void)sv::ValidateAsyncAPI((*min_api)->Root());
  std::printf("compile asyncapi: %.1f ms (target < 150)\n", Ms(t));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "compile") return Compile();
  if (mode == "cyclonedx" && argc == 3) {
    auto doc = jsonschema::Document::Parse(Read(argv[2]));
    if (!doc) return Report(base::Fail(doc.error()));
    return Report(sv::ValidateCycloneDX((*doc)->Root(), ""));
  }
  if (mode == "schema" && argc >= 4) {
    jsonschema::Compiler compiler;
    for (int i = 4; i < argc; ++i) {
      std::string text = Read(argv[i]);
      auto id = base::Json::parse(text).value("$id", std::string(argv[i]));
      if (auto added = compiler.AddResource(id, std::move(text)); !added) return Report(added);
    }
    std::string schema_text = Read(argv[2]);
    auto id = base::Json::parse(schema_text).value("$id", std::string(argv[2]));
    if (auto added = compiler.AddResource(id, std::move(schema_text)); !added) return Report(added);
    auto schema = compiler.Compile(id);
    if (!schema) return Report(base::Fail(schema.error()));
    auto doc = jsonschema::Document::Parse(Read(argv[3]));
    if (!doc) return Report(base::Fail(doc.error()));
    return Report(schema->Validate((*doc)->Root()));
  }
  std::fprintf(stderr,
               "usage: documents_bench cyclonedx DOC | schema SCHEMA DOC [RES...] | compile\n");
  return 2;
}
