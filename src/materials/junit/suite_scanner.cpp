#include "materials/junit/suite_scanner.h"

#include <algorithm>
#include <charconv>

#include "materials/xml_document.h"
#include "materials/xml_scanner.h"

namespace qb::materials::junit {

namespace {

using Attributes = std::vector<XMLScanner::Attribute>;

// The first attribute of that local name, resolved; "" when absent, nothing
// on a reference the full parser refuses.
std::optional<std::string> Attr(const Attributes& attrs, std::string_view name) {
  for (const auto& a : attrs) {
    if (LocalName(a.name) == name) return AttributeValue(a.raw);
  }
  return std::string();
}

// Every attribute by local name, the last of a name winning.
bool AllAttrs(const Attributes& attrs, std::map<std::string, std::string>& out) {
  out.clear();
  for (const auto& a : attrs) {
    auto v = AttributeValue(a.raw);
    if (!v) return false;
    out.insert_or_assign(std::string(LocalName(a.name)), std::move(*v));
  }
  return true;
}

// What an open element is to the reader.
enum class Role : unsigned char {
  kOutside,     // not inside any suite: suites may start anywhere below
  kSuite,       // a suite; its own suite is suites_.back()
  kProperties,  // a suite's "properties"
  kTest,        // a suite's "testcase", read in place (test_)
  kText,        // an element whose direct text goes to text_
  kIgnored,     // read past, with everything inside it
};

class Reader {
 public:
  explicit Reader(std::string_view text) : scanner_(text), room_(text.size() / kShortestTest) {}

  std::optional<std::vector<Suite>> Read() {
    while (true) {
      switch (scanner_.Next()) {
        case XMLScanner::kStartElement:
          if (!Start()) return std::nullopt;
          break;
        case XMLScanner::kEndElement:
          End();
          break;
        case XMLScanner::kText:
          if (roles_.back() == Role::kText &&
              !AppendText(*text_, scanner_.text(), scanner_.cdata())) {
            return std::nullopt;
          }
          break;
        case XMLScanner::kDone:
          return std::move(out_);
        case XMLScanner::kUnsure:
          return std::nullopt;
      }
    }
  }

 private:
  bool Start() {
    const Role parent = roles_.empty() ? Role::kOutside : roles_.back();
    const std::string_view name = LocalName(scanner_.name());
    const Attributes& attrs = scanner_.attributes();
    Role role = Role::kIgnored;
    switch (parent) {
      case Role::kOutside:
        role = Role::kOutside;
        [[fallthrough]];
      case Role::kSuite:
        if (name == "testsuite") {
          role = Role::kSuite;
          if (!StartSuite(attrs)) return false;
        } else if (parent == Role::kSuite) {
          Suite& s = suites_.back();
          if (name == "properties") {
            s.properties.clear();
            role = Role::kProperties;
          } else if (name == "testcase") {
            test_ = &s.tests.emplace_back();
            auto n = Attr(attrs, "name");
            auto c = Attr(attrs, "classname");
            auto t = Attr(attrs, "time");
            if (!n || !c || !t || !AllAttrs(attrs, test_->properties)) return false;
            test_->name = std::move(*n);
            test_->classname = std::move(*c);
            test_->duration_ns = ParseTestTime(*t);
            role = Role::kTest;
          } else if (name == "system-out" || name == "system-err") {
            role = StartText(name == "system-out" ? s.stdout_text : s.stderr_text);
          }
        }
        break;
      case Role::kProperties:
        if (name == "property") {
          auto n = Attr(attrs, "name");
          auto v = Attr(attrs, "value");
          if (!n || !v) return false;
          suites_.back().properties.insert_or_assign(std::move(*n), std::move(*v));
        }
        break;
      case Role::kTest:
        if (name == "skipped") {
          auto m = Attr(attrs, "message");
          if (!m) return false;
          test_->status = "skipped";
          test_->message = std::move(*m);
        } else if (name == "failure" || name == "error") {
          auto m = Attr(attrs, "message");
          auto t = Attr(attrs, "type");
          if (!m || !t) return false;
          test_->status = name == "failure" ? "failed" : "error";
          test_->message = std::move(*m);
          test_->error = Error{test_->message, std::move(*t), {}};
          role = StartText(test_->error->body);
        } else if (name == "system-out" || name == "system-err") {
          role = StartText(name == "system-out" ? test_->stdout_text : test_->stderr_text);
        }
        break;
      case Role::kText:
      case Role::kIgnored:
        break;
    }
    roles_.push_back(role);
    return true;
  }

  bool StartSuite(const Attributes& attrs) {
    Suite s;
    auto n = Attr(attrs, "name");
    auto p = Attr(attrs, "package");
    if (!n || !p || !AllAttrs(attrs, s.properties)) return false;
    s.name = std::move(*n);
    s.package = std::move(*p);
    ReserveTests(s, attrs);
    suites_.push_back(std::move(s));
    return true;
  }

  // Room for as many tests as the suite says it has: growing the list case
  // by case moves every test to fresh memory about twice over. What the
  // attribute may claim is bounded by the tests the document has room for.
  void ReserveTests(Suite& s, const Attributes& attrs) {
    for (const auto& a : attrs) {
      if (LocalName(a.name) != "tests") continue;
      size_t want = 0;
      auto [end, ec] = std::from_chars(a.raw.data(), a.raw.data() + a.raw.size(), want);
      if (ec != std::errc() || end != a.raw.data() + a.raw.size()) return;
      want = std::min({want, kMaxReserved, room_});
      s.tests.reserve(want);
      room_ -= want;
      return;
    }
  }

  // The shortest test case, "<testcase/>", and the most one suite reserves.
  static constexpr size_t kShortestTest = 11;
  static constexpr size_t kMaxReserved = size_t(1) << 16;

  Role StartText(std::string& target) {
    target.clear();
    text_ = &target;
    return Role::kText;
  }

  void End() {
    const Role role = roles_.back();
    roles_.pop_back();
    if (role == Role::kTest) {
      Suite& s = suites_.back();
      CountTest(s.totals, *test_);
    } else if (role == Role::kSuite) {
      Suite done = std::move(suites_.back());
      suites_.pop_back();
      if (suites_.empty()) {
        out_.push_back(std::move(done));
      } else {
        AddTotals(suites_.back().totals, done.totals);
        suites_.back().suites.push_back(std::move(done));
      }
    }
  }

  XMLScanner scanner_;
  std::vector<Role> roles_;
  std::vector<Suite> suites_;  // the open suites, outermost first
  Test* test_ = nullptr;  // the last of suites_.back().tests while it is read
  std::string* text_ = nullptr;
  std::vector<Suite> out_;
  size_t room_;  // test cases the rest of the document could hold
};

}  // namespace

void CountTest(Totals& totals, const Test& t) {
  ++totals.tests;
  totals.duration_ns += t.duration_ns;
  if (t.status == "passed") ++totals.passed;
  if (t.status == "skipped") ++totals.skipped;
  if (t.status == "failed") ++totals.failed;
  if (t.status == "error") ++totals.error;
}

void AddTotals(Totals& to, const Totals& from) {
  to.tests += from.tests;
  to.passed += from.passed;
  to.skipped += from.skipped;
  to.failed += from.failed;
  to.error += from.error;
  to.duration_ns += from.duration_ns;
}

std::optional<std::vector<Suite>> ScanSuites(std::string_view text) {
  // The full parser stops at a NUL byte.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return Reader(text).Read();
}

}  // namespace qb::materials::junit
