#include "materials/junit/suite_scanner.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "materials/readers/xml_document.h"
#include "materials/readers/xml_scanner.h"

namespace qb::materials::junit {

namespace {

using Attributes = std::vector<XMLScanner::Attribute>;

// Whether a value must be rewritten to read as the full parser reads it.
bool NeedsRewrite(std::string_view raw, bool cdata) {
  return std::memchr(raw.data(), '\r', raw.size()) ||
         (!cdata && std::memchr(raw.data(), '&', raw.size()));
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
  Reader(std::string_view text, Storage& storage)
      : doc_(text), scanner_(text), storage_(storage), room_(text.size() / kShortestTest) {}

  std::optional<std::vector<Suite>> Read() {
    while (true) {
      if (scanner_.offset() + kCheckBlock / 2 > checked_ &&
          !CheckThrough(scanner_.offset() + kCheckBlock)) {
        return std::nullopt;
      }
      switch (scanner_.Next()) {
        case XMLScanner::kStartElement:
          if (!Start()) return std::nullopt;
          break;
        case XMLScanner::kEndElement:
          End();
          break;
        case XMLScanner::kText:
          if (roles_.back() == Role::kText && !AddText(scanner_.text(), scanner_.cdata())) {
            return std::nullopt;
          }
          break;
        case XMLScanner::kDone:
          if (!CheckThrough(doc_.size())) return std::nullopt;
          return std::move(out_);
        case XMLScanner::kUnsure:
          return std::nullopt;
      }
    }
  }

 private:
  // The document is checked to be well-formed UTF-8 without a NUL byte
  // (where the full parser stops) a block ahead of the scanner, while the
  // block is in cache; what was read is kept only once all of it passed.
  static constexpr size_t kCheckBlock = size_t(64) << 10;

  bool CheckThrough(size_t upto) {
    upto = std::min(upto, doc_.size());
    while (checked_ < upto) {
      const size_t to = std::min(doc_.size(), checked_ + kCheckBlock);
      if (std::memchr(doc_.data() + checked_, '\0', to - checked_)) return false;
      auto end = CheckUTF8(doc_, checked_, to);
      if (!end) return false;
      checked_ = *end;
    }
    return true;
  }

  // An attribute's value as the full parser reads it: the document's own
  // bytes unless references or line ends need rewriting. Nothing on a
  // reference the full parser refuses.
  std::optional<std::string_view> Value(std::string_view raw) {
    if (!NeedsRewrite(raw, false)) return raw;
    auto v = AttributeValue(raw);
    if (!v) return std::nullopt;
    return storage_.Copy(*v);
  }

  // The first attribute of that local name; "" when absent.
  std::optional<std::string_view> Attr(const Attributes& attrs, std::string_view name) {
    for (const auto& a : attrs) {
      if (LocalName(a.name) == name) return Value(a.raw);
    }
    return std::string_view();
  }

  // Every attribute by local name and value, in document order, into
  // props_; false on a reference the full parser refuses.
  bool ResolveAll(const Attributes& attrs) {
    props_.clear();
    for (const auto& a : attrs) {
      auto v = Value(a.raw);
      if (!v) return false;
      props_.emplace_back(LocalName(a.name), *v);
    }
    return true;
  }

  // Of props_, the first of that name; "" when absent.
  std::string_view First(std::string_view name) const {
    for (const auto& [k, v] : props_) {
      if (k == name) return v;
    }
    return {};
  }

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
            suite_props_.clear();
            role = Role::kProperties;
          } else if (name == "testcase") {
            if (!ResolveAll(attrs)) return false;
            test_ = &s.tests.emplace_back();
            test_->name = First("name");
            test_->classname = First("classname");
            test_->duration_ns = ParseTestTime(First("time"));
            test_->properties = storage_.Copy(props_);  // props_ sorted from here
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
          suite_props_.emplace_back(*n, *v);
        }
        break;
      case Role::kTest:
        if (name == "skipped") {
          auto m = Attr(attrs, "message");
          if (!m) return false;
          test_->status = "skipped";
          test_->message = *m;
        } else if (name == "failure" || name == "error") {
          auto m = Attr(attrs, "message");
          auto t = Attr(attrs, "type");
          if (!m || !t) return false;
          test_->status = name == "failure" ? "failed" : "error";
          test_->message = *m;
          test_->error = Error{*m, *t, {}};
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
    // Too deep: the tree reader reports it.
    if (suites_.size() >= kMaxSuiteDepth) return false;
    if (!ResolveAll(attrs)) return false;
    Suite s;
    s.name = First("name");
    s.package = First("package");
    s.properties = storage_.Copy(props_);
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

  Role StartText(std::string_view& target) {
    target = {};
    text_ = &target;
    text_pieces_ = 0;
    text_rewritten_ = false;
    return Role::kText;
  }

  // An element's text is the document's own bytes when it comes in one
  // piece that needs no rewriting; else it is put together in text_buffer_.
  bool AddText(std::string_view raw, bool cdata) {
    if (text_pieces_++ == 0 && !NeedsRewrite(raw, cdata)) {
      *text_ = raw;
      return true;
    }
    if (!text_rewritten_) {
      text_buffer_.assign(*text_);
      text_rewritten_ = true;
    }
    return AppendText(text_buffer_, raw, cdata);
  }

  void End() {
    const Role role = roles_.back();
    roles_.pop_back();
    if (role == Role::kText) {
      if (text_rewritten_) *text_ = storage_.Copy(text_buffer_);
      text_rewritten_ = false;
    } else if (role == Role::kProperties) {
      suites_.back().properties = storage_.Copy(suite_props_);
    } else if (role == Role::kTest) {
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

  std::string_view doc_;
  size_t checked_ = 0;  // doc_ up to here is well-formed
  XMLScanner scanner_;
  Storage& storage_;
  std::vector<Role> roles_;
  std::vector<Suite> suites_;  // the open suites, outermost first
  Test* test_ = nullptr;       // the last of suites_.back().tests while it is read
  std::string_view* text_ = nullptr;
  size_t text_pieces_ = 0;
  bool text_rewritten_ = false;
  std::string text_buffer_;
  std::vector<Property> props_;        // a start tag's attributes
  std::vector<Property> suite_props_;  // the open "properties" element's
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

std::optional<std::vector<Suite>> ScanSuites(std::string_view text, Storage& storage) {
  return Reader(text, storage).Read();
}

std::optional<Results> ScanSuites(std::string_view text) {
  auto storage = std::make_unique<Storage>();
  auto suites = ScanSuites(text, *storage);
  if (!suites) return std::nullopt;
  return Results(std::move(storage), std::move(*suites));
}

}  // namespace qb::materials::junit
