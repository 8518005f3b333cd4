/*
 * Turns what a user types for the applicability commands into checked values, or into errors that
 * suggest the next command. Validate trims and checks the options and hands the requirement
 * entries to ParseRequirementReasons, while the lookup functions search the protobuf messages for
 * an exact name. Only when that finds nothing do display names and, for requirements, partial
 * matches come in, and then just to word the error. Nothing is stored between calls. The pointers
 * returned by lookups refer into the message passed in, so it must outlive them and stay
 * unmodified.
 */
#include "platform/applicability_names.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>

#include "base/gotext.h"
#include "frame/update_notice.h"

namespace qb::platform {

namespace pb = backend::v1;

namespace {

// Strips ASCII whitespace only. Both ends found are inclusive, hence the + 1: in "  internal only
// " b is 2 and e is 14, which gives 13 characters. A blank string has no first character to find
// and returns early.
std::string Trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string Join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Maps each code point; invalid UTF-8 is kept byte for byte, ASCII-lowered.
template <class F>
std::string MapRunes(const std::string& s, F f) {
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // utf8proc_iterate reports a malformed sequence with a negative value. Moving on by exactly
    // one byte keeps the loop advancing and lets decoding resume at the next valid character.
    // Since p points to unsigned bytes, std::tolower gets a value in its permitted range.
    if (n <= 0) {
      out += static_cast<char>(std::tolower(*p));
      p++;
      left--;
      continue;
    }
    // Four bytes is the longest UTF-8 encoding of a code point.
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t w = utf8proc_encode_char(f(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
    // The input advances by the bytes read, not by the bytes written, since a mapped character can
    // be encoded in a different length.
    p += n;
    left -= n;
  }
  return out;
}

// Going through upper-case first unites letters that lower-casing alone keeps apart: Greek "ς" and
// "σ" both become "Σ" and then "σ".
std::string Fold(const std::string& s) {
  // Simple folding rune by rune: lower-case of the upper-case, as
  // case-insensitive comparisons of names expect ("ß" stays one rune).
  return MapRunes(s, [](utf8proc_int32_t c) { return utf8proc_tolower(utf8proc_toupper(c)); });
}

}  // namespace

// No Unicode normalization takes place, so a precomposed "Ä" differs from an "A" followed by a
// combining mark.
bool EqualFold(const std::string& a, const std::string& b) { return Fold(a) == Fold(b); }

std::string UnicodeLower(const std::string& s) {
  return MapRunes(s, [](utf8proc_int32_t c) { return utf8proc_tolower(c); });
}

// Yields one pair per name, in the order first seen, each with a non-empty reason. The first
// faulty entry ends the parse. default_reason is used as given, so the caller has to trim it for a
// blank one to count as missing.
base::Result<std::vector<RequirementReason>> ParseRequirementReasons(
    const std::vector<std::string>& entries, const std::string& default_reason) {
  std::vector<RequirementReason> out;
  for (const auto& entry : entries) {
    // Only the first '=' splits, so a reason may contain more of them: "a=b=c" is name "a" with
    // reason "b=c". With no '=' at all, substr up to npos takes the whole entry as the name.
    auto eq = entry.find('=');
    std::string name = Trim(std::string_view(entry).substr(0, eq));
    // The npos test is essential: npos + 1 wraps to 0, which would make the whole entry its own
    // reason.
    std::string own = eq == std::string::npos ? "" : Trim(std::string_view(entry).substr(eq + 1));
    if (name.empty())
      return base::Failf("--requirement {} has no requirement name: use NAME or NAME=REASON",
                         base::Quote(entry));
    // "c=" and "c" are treated alike, and both fall back to the default.
    std::string reason = !own.empty() ? own : default_reason;
    if (reason.empty())
      return base::Failf(
          "requirement {} has no reason: use --requirement {}=REASON, or give a default with "
          "--reason",
          base::Quote(name), name);
    auto seen = std::find_if(out.begin(), out.end(),
                             [&](const RequirementReason& r) { return r.name == name; });
    if (seen != out.end()) {
      // Resolved reasons are compared, not the typed text. With the default "x", the entries "a"
      // and "a=x" collapse into one, while "a=y" after "a" is an error.
      if (seen->reason == reason) continue;
      return base::Failf("requirement {} is given twice with different reasons", base::Quote(name));
    }
    out.push_back({name, reason});
  }
  return out;
}

// States are matched exactly, including case. Each accepted state returns from its own branch, so
// whatever reaches the end is unknown.
base::Result<ApplicabilitySetOpts::Parsed> ApplicabilitySetOpts::Validate(
    bool project_given) const {
  Parsed p{.state = state, .requirements = {}, .reason = Trim(reason)};
  if (state == "partial") {
    if (requirements.empty())
      return base::Fail("--state partial requires at least one --requirement");
    // Passing the trimmed reason makes a blank --reason count as no default.
    p.requirements = TRY(ParseRequirementReasons(requirements, p.reason));
    return p;
  }
  // "inherited" is a state that describe can show for a project, so it gets its own advice instead
  // of the generic error.
  if (state == "inherited")
    return base::Fail("use the reset command to make a project inherit the product-level defaults");
  if (state == "applicable") {
    // Tests the trimmed reason, so one made of blanks is accepted here as if it were absent.
    if (!requirements.empty() || !p.reason.empty())
      return base::Fail("--requirement and --reason are not allowed with --state applicable");
    return p;
  }
  if (state == "not-applicable") {
    if (!project_given)
      return base::Fail(
          "the product-level defaults can only be applicable or partial: use --project to mark "
          "a project not applicable");
    if (!requirements.empty())
      return base::Fail(
          "--requirement is not allowed with --state not-applicable, which applies to the full "
          "framework: use --state partial");
    if (p.reason.empty()) return base::Fail("--state not-applicable requires --reason");
    return p;
  }
  return base::Failf("invalid state {}: use applicable, partial or not-applicable",
                     base::Quote(state));
}

// Tries the most specific hint first: a single matching display name, then partial matches, then
// just the command that lists requirements.
base::Error UnknownRequirementError(const pb::Framework& fw, const std::string& name,
                                    bool project_given) {
  std::string hint = fmt::format(
      "Run \"quillbeam requirement list --framework {}\" to see requirement names", fw.name());
  std::vector<const pb::Requirement*> by_display;
  for (const auto& r : fw.requirements())
    if (!r.display_name().empty() && EqualFold(r.display_name(), name)) by_display.push_back(&r);
  // Two requirements sharing a display name give no single answer, so that case goes on to the
  // partial matches.
  if (by_display.size() == 1)
    return base::Errorf(
        "requirement {} is the display name of {}: use --requirement {}[=REASON]. {}",
        base::Quote(name), base::Quote(by_display[0]->name()), by_display[0]->name(), hint);
  std::string needle = UnicodeLower(name);
  std::vector<std::string> close;
  for (const auto& r : fw.requirements()) {
    // Inactive requirements, and product-level ones when a project is given, would be refused by
    // RequirementByName, so they are not suggested.
    if (r.status() == pb::REQUIREMENT_STATUS_INACTIVE) continue;
    if (project_given && r.scope() == pb::PRODUCT) continue;
    if (UnicodeLower(r.name()).find(needle) != std::string::npos ||
        UnicodeLower(r.display_name()).find(needle) != std::string::npos)
      close.push_back(r.name());
  }
  std::sort(close.begin(), close.end());
  // Sorting before the cut makes the five names independent of the framework's order. The order is
  // bytewise, so "cc-10" comes before "cc-4".
  if (close.size() > 5) close.resize(5);
  if (!close.empty())
    return base::Errorf("requirement {} not found in framework {}. Close matches: {}. {}",
                        base::Quote(name), base::Quote(fw.name()), Join(close, ", "), hint);
  return base::Errorf("requirement {} not found in framework {}. {}", base::Quote(name),
                      base::Quote(fw.name()), hint);
}

// Reads the full list even after a match, so that a duplicate name is reported instead of resolved
// to the first one. Status and scope are checked only once the match is known to be unique.
base::Result<const pb::Requirement*> RequirementByName(const pb::Framework& fw,
                                                       const std::string& name,
                                                       bool project_given) {
  const pb::Requirement* found = nullptr;
  for (const auto& r : fw.requirements()) {
    if (r.name() != name) continue;
    if (found)
      return base::Failf("requirement name {} is ambiguous in framework {}", base::Quote(name),
                         base::Quote(fw.name()));
    found = &r;
  }
  if (!found) return base::Fail(UnknownRequirementError(fw, name, project_given));
  if (found->status() == pb::REQUIREMENT_STATUS_INACTIVE)
    return base::Failf("requirement {} of framework {} is not active", base::Quote(name),
                       base::Quote(fw.name()));
  if (project_given && found->scope() == pb::PRODUCT)
    return base::Failf(
        "requirement {} of framework {} is evaluated at product level: set it in the "
        "product-level defaults, without --project",
        base::Quote(name), base::Quote(fw.name()));
  return found;
}

// Returns at the first match; the names collected so far matter only when there is none.
base::Result<const pb::Project*> AttachedProjectByName(const pb::ProductVersion& v,
                                                       const std::string& name) {
  std::vector<std::string> names;
  for (const auto& pw : v.project_versions()) {
    if (pw.project().name() == name) return &pw.project();
    names.push_back(pw.project().name());
  }
  std::sort(names.begin(), names.end());
  if (names.size() > 10) {
    // Must be computed before the resize, after which the size is 10. Eleven projects give "and 1
    // more".
    size_t more = names.size() - 10;
    names.resize(10);
    return base::Failf(
        "project {} is not attached to product version {}. Attached projects: {} and {} more. "
        "Run \"quillbeam product version describe\" to see all of them",
        base::Quote(name), base::Quote(v.name()), Join(names, ", "), more);
  }
  return base::Failf("project {} is not attached to product version {}. Attached projects: {}",
                     base::Quote(name), base::Quote(v.name()),
                     names.empty() ? "none" : Join(names, ", "));
}

// A success may hold a null pointer, meaning not attached, so callers have to check the pointer as
// well as the result. Errors are kept for a duplicate name and for a display name typed in place
// of the name.
base::Result<const pb::Framework*> AttachedFrameworkByName(const pb::ProductVersion& v,
                                                           const std::string& name) {
  const pb::Framework* exact = nullptr;
  std::vector<const pb::Framework*> by_display;
  for (const auto& f : v.frameworks()) {
    if (f.name() == name) {
      if (exact)
        return base::Failf("framework name {} is ambiguous in product version {}",
                           base::Quote(name), base::Quote(v.name()));
      exact = &f;
    }
    if (!f.display_name().empty() && EqualFold(f.display_name(), name)) by_display.push_back(&f);
  }
  // An exact name wins even if it also equals the display name of another framework.
  if (exact) return exact;
  if (by_display.size() == 1)
    return base::Failf("framework {} is the display name of {}: use --framework {}",
                       base::Quote(name), base::Quote(by_display[0]->name()),
                       by_display[0]->name());
  return static_cast<const pb::Framework*>(nullptr);
}

// Keeps the order of the version and adds the display name only where it says something new, as in
// "soc2 (SOC 2), iso".
std::string AttachedFrameworkNames(const pb::ProductVersion& v) {
  std::vector<std::string> names;
  for (const auto& f : v.frameworks())
    names.push_back(f.display_name().empty() || f.display_name() == f.name()
                        ? f.name()
                        : fmt::format("{} ({})", f.name(), f.display_name()));
  return names.empty() ? "none" : Join(names, ", ");
}

// The second argument is the punctuation that may stay bare. "v1.2-rc" therefore comes back
// unchanged, whereas the comma in "a,b" causes quoting.
std::string ShellQuote(const std::string& s) { return frame::update::ShellQuote(s, "._/:=@+-"); }

// All three values are quoted so that the command can be pasted: my prod becomes 'my prod' and
// stays one argument.
std::string AttachFrameworkCommand(const std::string& product, const std::string& version,
                                   const std::string& framework) {
  return fmt::format(
      "quillbeam product version applicability set --product {} --version {} --framework {} "
      "--state applicable",
      ShellQuote(product), ShellQuote(version), ShellQuote(framework));
}

// Lists what is attached and how to find names, as the user may have mistyped the framework;
// AttachFirstError leaves that out and explains the retry instead.
base::Error FrameworkNotAttachedError(const std::string& product, const pb::ProductVersion& v,
                                      const std::string& framework) {
  return base::Errorf(
      "framework {} is not attached to product version {}. Attached frameworks: {}. Attach it "
      "with \"{}\", or run \"quillbeam framework list\" to see framework names",
      base::Quote(framework), base::Quote(v.name()), AttachedFrameworkNames(v),
      AttachFrameworkCommand(product, v.name(), framework));
}

base::Error AttachFirstError(const std::string& product, const pb::ProductVersion& v,
                             const std::string& framework) {
  return base::Errorf(
      "framework {} is not attached to product version {}. Attach it first with \"{}\", then "
      "run this command again when \"quillbeam product version applicability describe\" shows "
      "the framework",
      base::Quote(framework), base::Quote(v.name()),
      AttachFrameworkCommand(product, v.name(), framework));
}

}  // namespace qb::platform
