#include "materials/helm/crafter.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "materials/fake_uploader_test.h"

namespace qb::materials {
namespace {

using Kind = workflowcontract::v1::CraftingSchema::Material;
using testing::Contract;
using testing::FakeUploader;
using testing::Scratch;

struct Entry {
  std::string name;
  std::string body;
};

// A tar stream of regular files, gzip-compressed unless `gzip` is false.
std::string Tar(const std::vector<Entry>& entries, bool gzip = true) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (gzip) archive_write_add_filter_gzip(a);
  std::string out;
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return la_ssize_t(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_filetype(ae, AE_IFREG);
    archive_entry_set_perm(ae, 0644);
    archive_entry_set_size(ae, la_int64_t(e.body.size()));
    archive_write_header(a, ae);
    archive_write_data(a, e.body.data(), e.body.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

TEST(HelmChartCrafter, LocalCharts) {
  const std::string chart = "apiVersion: v2\nname: app\nversion: 0.1.0\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::string error_prefix;  // empty: crafted
  };
  const Case kCases[] = {
      {"chart", Tar({{"mychart/Chart.yaml", chart}, {"mychart/values.yaml", "replicas: 1\n"}}), ""},
      {"empty values", Tar({{"mychart/Chart.yaml", chart}, {"mychart/values.yaml", ""}}), ""},
      {"null values", Tar({{"c/Chart.yaml", chart}, {"c/values.yaml", "~\n"}}), ""},
      {"sub-chart first",
       Tar({{"c/charts/sub/Chart.yaml", chart},
            {"c/charts/sub/values.yaml", "a: 1\n"},
            {"c/Chart.yaml", "- broken"}}),
       ""},
      {"empty Chart.yaml", Tar({{"c/Chart.yaml", ""}, {"c/values.yaml", "a: 1\n"}}),
       "invalid Chart.yaml file: "},
      {"list Chart.yaml", Tar({{"c/Chart.yaml", "- a\n- b\n"}, {"c/values.yaml", ""}}),
       "invalid Chart.yaml file: failed to unmarshal YAML file: line 1: the file holds a list "
       "where a mapping of keys to values is wanted"},
      {"text values.yaml", Tar({{"c/Chart.yaml", chart}, {"c/values.yaml", "\njust text\n"}}),
       "invalid values.yaml file: failed to unmarshal YAML file: line 2: the file holds a single "
       "value where a mapping of keys to values is wanted"},
      {"bad YAML values", Tar({{"c/values.yaml", "a: [\n"}}),
       "invalid values.yaml file: failed to unmarshal YAML file: "},
      // A deep flow value costs the parser the square of its depth.
      {"deep flow values",
       Tar({{"c/Chart.yaml", chart},
            {"c/values.yaml",
             "a: " + std::string((4 << 20) - 2, '[') + std::string((4 << 20) - 2, ']')}}),
       "invalid values.yaml file: failed to unmarshal YAML file: yaml: line 1: exceeds the "
       "maximum nesting depth of 100"},
      {"nested as deep as allowed",
       Tar({{"c/Chart.yaml", chart},
            {"c/values.yaml", "a: " + std::string(99, '[') + std::string(99, ']') + "\n"}}),
       ""},
      {"missing values", Tar({{"c/Chart.yaml", chart}}),
       "missing required files in the helm chart: Chart.yaml and values.yaml"},
      {"uncompressed tar", Tar({{"c/Chart.yaml", chart}, {"c/values.yaml", ""}}, false),
       "can't uncompress file, unexpected material type: "},
      {"truncated", Tar({{"c/Chart.yaml", chart}, {"c/values.yaml", ""}}).substr(0, 20),
       "error reading tar file: "},
      {"climbing values", Tar({{"c/Chart.yaml", chart}, {"../../values.yaml", "a: 1\n"}}),
       "error reading tar file: unsafe entry path in archive: \"../../values.yaml\""},
      {"climbing chart",
       Tar({{"../../../../tmp/evil/Chart.yaml", chart}, {"c/values.yaml", "a: 1\n"}}),
       "error reading tar file: unsafe entry path in archive: "
       "\"../../../../tmp/evil/Chart.yaml\""},
      {"absolute entry after the chart",
       Tar({{"c/Chart.yaml", chart}, {"c/values.yaml", ""}, {"/etc/cron.d/evil", "* * * * *"}}),
       "error reading tar file: unsafe entry path in archive: \"/etc/cron.d/evil\""},
      // Parsed as events: no tree of copies is built from the aliases.
      {"alias bomb values",
       Tar({{"c/Chart.yaml", chart},
            {"c/values.yaml",
             "a: &a [x,x,x,x,x,x,x,x,x,x]\nb: &b [*a,*a,*a,*a,*a,*a,*a,*a,*a,*a]\n"
             "c: &c [*b,*b,*b,*b,*b,*b,*b,*b,*b,*b]\nd: &d [*c,*c,*c,*c,*c,*c,*c,*c,*c,*c]\n"
             "e: &e [*d,*d,*d,*d,*d,*d,*d,*d,*d,*d]\nf: &f [*e,*e,*e,*e,*e,*e,*e,*e,*e,*e]\n"
             "g: &g [*f,*f,*f,*f,*f,*f,*f,*f,*f,*f]\nh: &h [*g,*g,*g,*g,*g,*g,*g,*g,*g,*g]\n"
             "i: [*h,*h,*h,*h,*h,*h,*h,*h,*h,*h]\n"}}),
       ""},
  };
  Scratch dir;
  for (const auto& c : kCases) {
    auto uploader = std::make_shared<FakeUploader>();
    api::CASBackend backend{uploader, 0, "fake"};
    auto crafter = NewHelmChartCrafter(Contract(Kind::HELM_CHART), backend, nullptr, {});
    ASSERT_TRUE(crafter.has_value());
    const std::string path = dir.Write("chart.tgz", c.bytes);
    auto res = (*crafter)->Craft({}, path);
    if (!c.error_prefix.empty()) {
      ASSERT_FALSE(res.has_value()) << c.name;
      EXPECT_TRUE(res.error().Message().starts_with(c.error_prefix))
          << c.name << ": " << res.error().Message();
      EXPECT_TRUE(uploader->blobs.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(res.has_value()) << c.name << ": " << res.error().Message();
    EXPECT_EQ(res->material.material_type(), Kind::HELM_CHART);
    ASSERT_EQ(uploader->blobs.size(), 1u) << c.name;
    EXPECT_EQ(uploader->blobs[0].bytes, c.bytes);
  }

  auto crafter = NewHelmChartCrafter(Contract(Kind::HELM_CHART), {nullptr, 0, "x"}, nullptr, {});
  auto missing = (*crafter)->Craft({}, dir.Path("absent.tgz"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("can't open the file: "));
  EXPECT_EQ(NewHelmChartCrafter(Contract(Kind::ARTIFACT), {nullptr, 0, "x"}, nullptr, {})
                .error()
                .Message(),
            "material type is not HELM_CHART format");
}

// A gzip bomb or an archive of countless entries stops at the walk's limits,
// which bound the decompressed stream itself, not only the entries read.
TEST(HelmChartCrafter, ArchiveLimits) {
  const std::string chart = "apiVersion: v2\nname: app\nversion: 0.1.0\n";
  Scratch dir;
  const std::string bomb = dir.Write(
      "bomb.tgz", Tar({{"c/padding", std::string(4 << 20, '\0')}, {"c/Chart.yaml", chart}}));
  auto st = CheckHelmChartArchive(bomb, {.max_entries = 100, .max_total_size = 1 << 20});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), kErrTooLarge)) << st.error().Message();
  EXPECT_TRUE(st.error().Message().starts_with("error reading tar file: ")) << st.error().Message();

  std::vector<Entry> many{{"c/Chart.yaml", chart}, {"c/values.yaml", ""}};
  for (int i = 0; i < 10; ++i) many.push_back({"c/templates/t" + std::to_string(i), "x"});
  const std::string crowded = dir.Write("crowded.tgz", Tar(many));
  st = CheckHelmChartArchive(crowded, {.max_entries = 5, .max_total_size = 1 << 20});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), kErrTooManyEntries)) << st.error().Message();
  EXPECT_TRUE(CheckHelmChartArchive(crowded, {.max_entries = 12, .max_total_size = 1 << 20}));
}

}  // namespace
}  // namespace qb::materials
