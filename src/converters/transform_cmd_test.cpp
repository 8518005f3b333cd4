// Runs the built executable's `transform` commands against fake APIs, with
// an empty HOME and no control plane, and checks what they print and write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/json.h"
#include "converters/fake_server_test.h"
#include "converters/schema_check_test.h"
#include "harness/command_line.h"

namespace {

using qb::converters::testing::FakeAPI;

using qb::harness::Outcome;

// Gives each test its own command line and two fake servers with small fixed answers. The counts
// that the tests expect come from those answers, so changing a record in SetUp changes them: one
// issue with one CWE for SonarQube, and one endpoint, one posture gap and no attackers for Salt.
class TransformCLI : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so an absent executable shows up as
    // skipped rather than failed.
    if (!base::PathExists(cli_.executable)) GTEST_SKIP() << "quillbeam not built";
    // An empty HOME, no settings file, no control plane that answers.
    cli_.env = {"QUILLBEAM_CONTROL_PLANE_API=127.0.0.1:1"};
    sonar_.Handle("/api/server/version", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("10.4", "text/plain");
    });
    // A total of 1 against a page size of 500 means that one page holds everything.
    sonar_.Handle("/api/issues/search", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          R"({"paging":{"pageSize":500,"total":1},"issues":[{"key":"i","rule":"r1","component":"p:a.c","project":"p","severity":"MAJOR","message":"m"}]})",
          "application/json");
    });
    sonar_.Handle("/api/hotspots/search", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"paging":{"pageSize":500,"total":0},"hotspots":[]})", "application/json");
    });
    // Supplies the CWE that the issue itself lacks. The cwes=1 in the dry-run summary comes from
    // this answer.
    sonar_.Handle("/api/rules/show", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          R"({"rule":{"key":"r1","name":"R","severity":"MAJOR","securityStandards":{"cwe":["79"]}}})",
          "application/json");
    });
    // The risk score is written 1.50 on purpose: SaltOutputs checks that the trailing zero
    // survives, which parsing it into a double and printing it again would normally lose.
    salt_.Handle("/v1/unified-inventory/endpoints", [](const httplib::Request&,
                                                       httplib::Response& res) {
      res.set_content(
          R"({"response":[{"id":"e1","host":"h","apiPath":"/a","method":"GET","riskScore":1.50}],"endOffset":1})",
          "application/json");
    });
    salt_.Handle("/v1/apigovern/posture/gaps", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          R"({"response":[{"postureGapId":"g","postureGapName":"Weak Auth","cweId":"CWE-287","host":"h","endpointPath":"/a","method":"GET"}],"endOffset":1})",
          "application/json");
    });
    salt_.Handle("/v2/attackers", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"response":[],"endOffset":0})", "application/json");
    });
  }

  // `env` holds variables for this one call, which lets a test try different tokens and URLs
  // against the same servers.
  Outcome Exec(std::vector<std::string> args, std::vector<std::string> env = {}) {
    return cli_.Run(args, {.env = env});
  }
  std::string Path(const char* name) { return cli_.Path(name); }

  qb::harness::CommandLine cli_;
  FakeAPI sonar_, salt_;
};

// The struct starts zeroed, so if stat fails the result is 0 and a comparison with 0600 fails. The
// mask drops the file type bits and keeps the permissions.
mode_t Mode(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Covers both destinations. The first run takes its URL and token from the environment, the token
// by the longer variable name.
TEST_F(TransformCLI, SonarQubeToFileAndStdout) {
  Outcome r = Exec({"transform", "sonarqube", "--project", "p", "--branch", "main", "--output-file",
                    Path("out.sarif")},
                   {"SONARQUBE_URL=" + sonar_.URL(), "QUILLBEAM_TRANSFORM_SONARQUBE_TOKEN=tok"});
  ASSERT_EQ(r.code, 0) << r.err;
  // With a file as destination stdout must stay empty, and the log lines must not contain the
  // token.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("SARIF output written"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("fetched issues page"), std::string::npos) << r.err;  // debug lines show
  EXPECT_EQ(r.err.find("tok"), std::string::npos) << r.err;
  auto doc = base::ReadFile(Path("out.sarif"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(Mode(Path("out.sarif")), 0600u);
  EXPECT_NE(doc->back(), '\n');
  EXPECT_SARIF_VALID(*doc);
  // Shows that the token from the environment reached the server on each recorded request.
  for (const auto& req : sonar_.Requests()) EXPECT_EQ(req.authorization, "Bearer tok");

  // With -q stderr must be empty and stdout must hold nothing but the JSON, so that it can be
  // piped into a parser.
  Outcome s = Exec({"transform", "sonarqube", "--url", sonar_.URL(), "--project", "p", "--branch",
                    "main", "--token", "t", "-q"});
  ASSERT_EQ(s.code, 0) << s.err;
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(base::Json::parse(s.out)["runs"][0]["results"].size(), 1u);
  EXPECT_NE(s.out.back(), '\n');
}

TEST_F(TransformCLI, SonarQubeDryRunAndErrors) {
  // An output path is given although this is a dry run, to prove that the file is not created.
  Outcome dry = Exec({"transform", "sonarqube", "--url", sonar_.URL(), "--project", "p", "--branch",
                      "main", "--token", "t", "--dry-run", "--output-file", Path("never.sarif")});
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_NE(dry.err.find("dry run complete results=1 rules=1 cwes=1"), std::string::npos)
      << dry.err;
  EXPECT_FALSE(base::PathExists(Path("never.sarif")));
  EXPECT_EQ(dry.out, "");

  // The request count is taken first, so the check below can show that a missing URL is caught
  // before the server is contacted.
  size_t before = sonar_.Requests().size();
  Outcome no_url = Exec({"transform", "sonarqube", "--project", "p", "--branch", "main"});
  EXPECT_EQ(no_url.code, 1);
  EXPECT_NE(no_url.err.find("SonarQube URL is required (--url or SONARQUBE_URL)"),
            std::string::npos)
      << no_url.err;
  EXPECT_EQ(sonar_.Requests().size(), before);

  // The parent directory does not exist, so opening the output fails. The message must reach
  // stderr even under -q, because errors do not pass through the progress logger.
  Outcome bad_file =
      Exec({"transform", "sonarqube", "--url", sonar_.URL(), "--project", "p", "--branch", "main",
            "--token", "t", "-q", "--output-file", Path("missing/dir/x.sarif")});
  EXPECT_EQ(bad_file.code, 1);
  EXPECT_NE(bad_file.err.find("writing output file: "), std::string::npos) << bad_file.err;
}

TEST_F(TransformCLI, SaltOutputs) {
  std::vector<std::string> env = {"SALT_TOKEN=tok", "SALT_URL=" + salt_.URL()};
  // Default categories and no file flag would put two documents on stdout. The command must refuse
  // and print neither.
  Outcome both = Exec({"transform", "salt"}, env);
  EXPECT_EQ(both.code, 1);
  EXPECT_NE(both.err.find("cannot write both EVIDENCE JSON and SARIF to stdout; use --output-file "
                          "and/or --sarif-output-file"),
            std::string::npos)
      << both.err;
  EXPECT_EQ(both.out, "");
  EXPECT_FALSE(salt_.Requests().empty());  // failed after the fetch

  // One file flag is enough: the inventory goes to the file and the SARIF report has stdout to
  // itself.
  Outcome split = Exec({"transform", "salt", "--output-file", Path("inv.json"), "-q"}, env);
  ASSERT_EQ(split.code, 0) << split.err;
  EXPECT_EQ(split.err, "");
  EXPECT_SARIF_VALID(split.out);
  auto inv = base::ReadFile(Path("inv.json"));
  ASSERT_TRUE(inv);
  EXPECT_EQ(Mode(Path("inv.json")), 0600u);
  EXPECT_NE(inv->find("\"riskScore\": 1.50"), std::string::npos) << *inv;
  EXPECT_NE(inv->back(), '\n');

  Outcome gaps = Exec({"transform", "salt", "--categories", "posture-gaps", "--sarif-output-file",
                       Path("gaps.sarif")},
                      env);
  ASSERT_EQ(gaps.code, 0) << gaps.err;
  EXPECT_NE(gaps.err.find("SARIF output written"), std::string::npos) << gaps.err;
  EXPECT_EQ(Mode(Path("gaps.sarif")), 0600u);

  // The capital letter is deliberate, as category names are matched without regard to case.
  Outcome inventory = Exec({"transform", "salt", "--categories", "Inventory", "-q"}, env);
  ASSERT_EQ(inventory.code, 0) << inventory.err;
  EXPECT_EQ(base::Json::parse(inventory.out)["quillbeam.material.evidence.id"],
            "salt-api-inventory");

  // Succeeds without file flags, where the same call without --dry-run failed above, because the
  // summary returns ahead of the stdout check.
  Outcome dry = Exec({"transform", "salt", "--dry-run"}, env);
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_NE(dry.err.find("dry run complete endpoints=1 posture_gaps=1 attackers=0"),
            std::string::npos)
      << dry.err;
  EXPECT_EQ(dry.out, "");
  // Under -q even the summary is suppressed, so success shows only in the exit code.
  Outcome quiet_dry = Exec({"transform", "salt", "--dry-run", "-q"}, env);
  EXPECT_EQ(quiet_dry.err, "");
}

TEST_F(TransformCLI, SaltURLPrecedence) {
  // Stands for the URL that must lose in each case; it has to end the test without a single
  // request.
  FakeAPI other;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    FakeAPI* hit;
  };
  // From first to last: the longer variable works alone, SALT_URL beats it, and --url beats both.
  const Case kCases[] = {
      {{}, {"QUILLBEAM_TRANSFORM_SALT_URL=" + salt_.URL()}, &salt_},
      {{}, {"SALT_URL=" + salt_.URL(), "QUILLBEAM_TRANSFORM_SALT_URL=" + other.URL()}, &salt_},
      {{"--url", salt_.URL()},
       {"SALT_URL=" + other.URL(), "QUILLBEAM_TRANSFORM_SALT_URL=" + other.URL()},
       &salt_},
  };
  for (const Case& c : kCases) {
    // The cases share one server whose request list keeps growing, so each compares against the
    // count before its own run.
    size_t before = c.hit->Requests().size();
    std::vector<std::string> args = {"transform", "salt", "--categories", "inventory", "-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env = c.env;
    env.push_back("QUILLBEAM_TRANSFORM_SALT_TOKEN=tok");
    Outcome r = Exec(args, env);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_GT(c.hit->Requests().size(), before);
  }
  EXPECT_TRUE(other.Requests().empty());

  // Neither token variable is passed here, so validation must fail and name the flag and the short
  // variable.
  Outcome no_token = Exec({"transform", "salt", "--url", salt_.URL()});
  EXPECT_EQ(no_token.code, 1);
  EXPECT_NE(no_token.err.find("salt Security auth token is required (--token or SALT_TOKEN)"),
            std::string::npos);
}

TEST_F(TransformCLI, InsecureWarnsOnStderr) {
  // Run with -q on purpose: the warning must come through although progress output is off, and it
  // must not repeat the token.
  Outcome r = Exec({"transform", "sonarqube", "--url", sonar_.URL(), "--project", "p", "--branch",
                    "main", "--token", "secret-token", "--insecure", "-q"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("TLS certificate is not verified"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("secret-token"), std::string::npos);
}

}  // namespace
