// The platform's integration subgroups against the local platform server
// and its seeded "dependency-track" integration: targets, registrations,
// options with and without schemas, and secrets kept out of every output.
#include "platformcmd/integration_cmd.h"

#include <gtest/gtest.h>

#include <sstream>

#include "backend/v1/integrations.pb.h"
#include "platformcmd/commands_fixture_test.h"

namespace qb::platformcmd {
namespace {

using testing::Commands;
using testing::Contains;
namespace pb = backend::v1;
const std::string kIntegrations = "/backend.v1.IntegrationsService/";
const char* kApiKey = "5081739264";

TEST(ConfigLines, SortsNestsAndSkipsEmpty) {
  auto config = base::Json::parse(R"({"b":"x","a":{"c":1,"d":""},"e":null,"f":"","g":{"h":null}})");
  EXPECT_EQ(RenderConfig(config), "a\n  c: 1\nb: x");
  struct Case {
    const char* json;
    const char* line;
  } cases[] = {
      {R"({"n":1000000})", "n: 1e+06"},           {R"({"n":1234567})", "n: 1.234567e+06"},
      {R"({"n":999999})", "n: 999999"},           {R"({"n":0.0001})", "n: 0.0001"},
      {R"({"n":0.00001})", "n: 1e-05"},           {R"({"n":1.5})", "n: 1.5"},
      {R"({"l":[1,"a",true]})", "l: [1 a true]"}, {R"({"t":false})", "t: false"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderConfig(base::Json::parse(c.json)), c.line) << c.json;
  EXPECT_EQ(RenderConfig(base::Json()), "");
  EXPECT_EQ(RenderConfig(base::Json::object()), "");
}

TEST(ParseRawKVOpts, SplitsAtTheFirstEquals) {
  auto m = ParseRawKVOpts({"channel=#a=b", "k=1", "k=2", "empty="});
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)["channel"], "#a=b");
  EXPECT_EQ((*m)["k"], "2");
  EXPECT_EQ((*m)["empty"], "");
  EXPECT_EQ(ParseRawKVOpts({"novalue"}).error().Message(),
            "invalid option \"novalue\", expected key=value");
}

class IntegrationCmd : public ::testing::Test {
 protected:
  Commands c;
  void SetUp() override { ASSERT_TRUE(c.Exec({"project", "create", "--name", "demo"}).status); }
  std::string Register(const std::string& name) {
    auto r =
        c.Exec({"integration", "registered", "add", "dependency-track", "--name", name, "--opt",
                "instanceURI=https://dt.example.com", "--opt", std::string("apiKey=") + kApiKey},
               "json");
    EXPECT_TRUE(r.status) << r.Error();
    EXPECT_FALSE(Contains(r.out, kApiKey)) << r.out;
    return r.status ? std::string(base::Json::parse(r.out)["id"]) : "";
  }
};

TEST_F(IntegrationCmd, TheRegisterHelpExampleWorksAsShown) {
  auto help = c.Exec({"integration", "registered", "add", "--help"});
  ASSERT_TRUE(help.status) << help.Error();
  // The usage line names the flag the example uses.
  EXPECT_TRUE(Contains(help.out, "add INTEGRATION_ID --name [registration-name] --opt key=value"))
      << help.out;
  size_t at = help.out.find("quillbeam integration registered add ", help.out.find("Examples:"));
  ASSERT_NE(at, std::string::npos) << help.out;
  std::string line = help.out.substr(at, help.out.find('\n', at) - at);
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  words.erase(words.begin());  // the program's name
  auto r = c.Exec(words, "json");
  ASSERT_TRUE(r.status) << line << ": " << r.Error();
  EXPECT_TRUE(Contains(r.out, "send-to-prod")) << r.out;
}

TEST_F(IntegrationCmd, TargetsAreCheckedInOrder) {
  struct Case {
    std::vector<std::string> flags;
    std::string error;
  } cases[] = {
      {{"--workflow", "w"}, "--workflow requires --project to identify the parent project"},
      {{"--workflow", "w", "--product", "p", "--project", "q"},
       "--workflow cannot be combined with --organization or --product"},
      {{"--organization", "--product", "p"},
       "--organization cannot be combined with --product or --project"},
      {{"--product", "p", "--project", "q"}, "--product cannot be combined with --project"},
      {{}, "one of --organization, --product, --project or --workflow is required"},
  };
  for (const auto& k : cases) {
    std::vector<std::string> args = {"integration", "attached", "list"};
    args.insert(args.end(), k.flags.begin(), k.flags.end());
    EXPECT_EQ(c.Exec(args).Error(), k.error);
  }
  size_t calls = c.backend.CallCount();
  for (auto flags : {std::vector<std::string>{"--registration", "a", "--registration-id", "b"},
                     std::vector<std::string>{"--registration", ""}}) {
    std::vector<std::string> args = {"integration", "attached", "attach", "--project", "demo"};
    args.insert(args.end(), flags.begin(), flags.end());
    EXPECT_EQ(c.Exec(args).Error(),
              "exactly one of --registration or --registration-id must be provided");
  }
  EXPECT_EQ(c.backend.CallCount(), calls);
}

TEST_F(IntegrationCmd, RegisterAttachListAndMask) {
  auto r = c.Exec({"integration", "registered", "list"}, "json");
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, "[]\n");
  r = c.Exec({"integration", "registered", "list"});
  EXPECT_EQ(r.out, "there are no third party integrations configured in your organization yet\n");

  std::string id = Register("deptrack");
  r = c.Exec({"integration", "registered", "list"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_FALSE(Contains(r.out, "Integrations registered and configured")) << r.out;
  EXPECT_TRUE(Contains(r.out, "instanceURI: https://dt.example.com")) << r.out;
  Register("second");
  r = c.Exec({"integration", "registered", "list"});
  EXPECT_TRUE(r.out.starts_with("Integrations registered and configured in your organization\n"))
      << r.out;
  // The add prints two-space JSON for "json", the table for anything else.
  r = c.Exec({"integration", "registered", "add", "dependency-track", "--name", "third", "--opt",
              "instanceURI=https://dt.example.com", "--opt", "apiKey=k"},
             "json");
  EXPECT_TRUE(r.out.starts_with("{\n  \"")) << r.out;
  r = c.Exec({"integration", "registered", "add", "dependency-track", "--name", "fourth", "--opt",
              "instanceURI=https://dt.example.com", "--opt", "apiKey=k"},
             "yaml");
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "fourth")) << r.out;
  // A schema violation shows the options and sends nothing.
  r = c.Exec({"integration", "registered", "add", "dependency-track", "--name", "bad"});
  EXPECT_FALSE(r.status);
  EXPECT_TRUE(Contains(r.out, "apiKey")) << r.out;

  // Without --opt: no integration is described and the config is {}.
  size_t describes = c.backend.server->CallsOf(kIntegrations + "Describe").size();
  r = c.Exec(
      {"integration", "attached", "attach", "--registration", "deptrack", "--project", "demo"});
  EXPECT_EQ(c.backend.server->CallsOf(kIntegrations + "Describe").size(), describes);
  auto sent = c.backend.Requests<pb::IntegrationsServiceAttachRequest>(kIntegrations + "Attach");
  ASSERT_EQ(sent.size(), 1u);
  r = c.Exec({"integration", "attached", "attach", "--registration", "deptrack", "--project",
              "demo", "--opt", "projectName=demo"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "projectName: demo")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Triggers")) << r.out;

  r = c.Exec({"integration", "attached", "attach", "--registration-id", id, "--project", "demo",
              "--opt", "projectName=x", "--trigger", "finding-created", "--trigger", "nope"});
  EXPECT_EQ(r.Error(), "unknown trigger \"nope\"");
  r = c.Exec({"integration", "attached", "attach", "--registration-id", id, "--project", "demo",
              "--opt", "projectName="});
  EXPECT_FALSE(r.status);
  EXPECT_TRUE(Contains(r.out, "projectName")) << r.out;

  r = c.Exec({"integration", "attached", "list", "--project", "demo"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "deptrack")) << r.out;
  EXPECT_TRUE(Contains(r.out, "project:")) << r.out;
  for (const char* format : {"table", "json"}) {
    for (auto args :
         {std::vector<std::string>{"integration", "registered", "list"},
          std::vector<std::string>{"integration", "attached", "list", "--project", "demo"}}) {
      auto out = c.Exec(args, format);
      EXPECT_FALSE(Contains(out.out, kApiKey)) << out.out;
      for (const auto& l : out.logs) EXPECT_FALSE(Contains(l, kApiKey)) << l;
    }
  }
}

// A password inside an address option is masked wherever the configuration
// is shown; the rest of the address stays readable.
TEST_F(IntegrationCmd, AddressPasswordsAreMaskedInListings) {
  const std::string kPassword = "uri-pass-planted-3391";
  auto r = c.Exec({"integration", "registered", "add", "dependency-track", "--name", "withpw",
                   "--opt", "instanceURI=https://dt:" + kPassword + "@dt.example.com/api", "--opt",
                   std::string("apiKey=") + kApiKey},
                  "json");
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_FALSE(Contains(r.out, kPassword)) << r.out;
  for (const char* format : {"table", "json"}) {
    SCOPED_TRACE(format);
    auto out = c.Exec({"integration", "registered", "list"}, format);
    ASSERT_TRUE(out.status) << out.Error();
    EXPECT_FALSE(Contains(out.out, kPassword)) << out.out;
    EXPECT_TRUE(Contains(out.out, "https://dt:xxxxx@dt.example.com/api")) << out.out;
  }
}

TEST_F(IntegrationCmd, DetachAsksAndAvailableDescribes) {
  Register("deptrack");
  auto r = c.Exec({"integration", "attached", "attach", "--registration", "deptrack", "--project",
                   "demo", "--opt", "projectName=demo"},
                  "json");
  ASSERT_TRUE(r.status) << r.Error();
  std::string id = base::Json::parse(r.out)["result"]["id"];
  for (const char* answer : {"yes\n", "\n"}) {
    r = c.Exec({"integration", "attached", "detach", "--id", id}, "table", answer);
    ASSERT_TRUE(r.status) << r.Error();
    EXPECT_TRUE(r.out.ends_with("Detach cancelled\n")) << r.out;
  }
  r = c.Exec({"integration", "attached", "delete", "--id", id}, "table", "Y\n");
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(r.out.ends_with("Integration detached!\n")) << r.out;

  r = c.Exec({"integration", "available", "describe", "--name", "x"});
  EXPECT_EQ(r.Error(), "integration \"x\" not found");
  r = c.Exec({"integration", "available", "describe", "--name", "dependency-track", "--full"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "instanceURI")) << r.out;
  r = c.Exec({"integration", "available", "ls"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "SBOM_CYCLONEDX_JSON")) << r.out;
  r = c.Exec({"integration", "attached", "attach", "--help"});
  EXPECT_TRUE(Contains(r.out, "remediation-pr-created, system-events")) << r.out;
}

}  // namespace
}  // namespace qb::platformcmd
