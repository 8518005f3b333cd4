// Feeds outside text to every decoder and text helper of the converters:
// SonarQube and Salt answers (then on through the report writers), HTML
// stripping, CWE identifiers, rule slugs and comma lists. Any input must give
// an error or a document that parses back, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "converters/jsonio.h"
#include "converters/salt/convert.h"
#include "converters/sonarqube/convert.h"
#include "converters/text.h"

namespace cv = qb::converters;

namespace {

void MustParse(const std::string& doc) {
  if (!cv::ParseAnswer(doc)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  cv::sarif::ZonedTime at{};
  {
    cv::sonarqube::FetchedData d;
    d.server_url = "https://sq.test/";
    if (auto p = cv::sonarqube::DecodeIssues(in)) d.issues = std::move(p->issues);
    if (auto p = cv::sonarqube::DecodeHotspots(in)) d.hotspots = std::move(p->hotspots);
    if (auto r = cv::sonarqube::DecodeRule(in)) {
      for (auto& i : d.issues) i.cwes = cv::sonarqube::ExtractCWEs(&*r);
      if (!d.issues.empty()) d.rule_cache[d.issues[0].rule] = *r;
    }
    if (auto t = cv::sonarqube::Transform(&d, "dev", at)) MustParse(t->content);
  }
  {
    cv::salt::FetchedData d;
    if (auto p = cv::salt::DecodeEndpoints(in)) d.endpoints = std::move(p->items);
    if (auto p = cv::salt::DecodePostureGaps(in)) d.posture_gaps = std::move(p->items);
    if (auto p = cv::salt::DecodeAttackers(in)) d.attackers = std::move(p->items);
    if (auto t = cv::salt::Transform(&d, "dev", at)) MustParse(t->content);
    if (auto t = cv::salt::TransformSARIF(&d, "dev", at)) MustParse(t->content);
  }
  (void)cv::sonarqube::StripHTMLTags(in);
  (void)cv::salt::ParseCWEID(in);
  (void)cv::salt::SlugifyRuleID("gap", in);
  (void)cv::SplitCSV(in);
  return 0;
}
