// Time built-ins that know time zones and Go's reference-time layouts:
// time.format, time.parse_ns, time.date, time.clock, time.weekday.
//
// Zones come from the system's tzdata (TZif files under /usr/share/zoneinfo,
// "Local" from TZ or /etc/localtime), read once and shared.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/gotext.h"
#include "rego/builtins_impl.h"

namespace rego {

namespace {

struct ZoneType {
  int32_t offset = 0;
  std::string abbrev = "UTC";
};

// With no transitions and a single UTC type, a default-constructed Zone already behaves as UTC. A
// non-empty error marks a zone that could not be loaded, and MomentArg turns it into a failure
// before the zone is used.
struct Zone {
  std::string error;
  std::vector<int64_t> transitions;  // seconds, ascending
  std::vector<uint8_t> type_of;      // zone type index per transition
  std::vector<ZoneType> types{ZoneType{}};

  const ZoneType& At(int64_t secs) const {
    if (transitions.empty() || secs < transitions.front()) {
      // Before the first transition: the first standard-time type.
      return types.front();
    }
    // upper_bound finds the first transition later than secs, so the entry before it is the one in
    // force. With transitions {100, 200}, secs 200 gives index 1: a moment exactly on a transition
    // already has the new type. The check above rules out index 0 from upper_bound, which would
    // make the subtraction wrap. Moments after the last transition keep its type.
    size_t i = size_t(std::upper_bound(transitions.begin(), transitions.end(), secs) -
                      transitions.begin()) -
               1;
    return types[type_of[i]];
  }
};

// Reads 4 or 8 bytes, high byte first. The 4-byte case passes through int32_t so that the sign
// survives: FF FF C7 C0 becomes -14400, four hours west of UTC. Callers must have checked that the
// bytes lie inside d.
int64_t BigEndian(const std::string& d, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(d[at + size_t(i)]);
  if (bytes == 4) return int32_t(uint32_t(v));
  return int64_t(v);
}

// TZif version 2+ (64-bit section) or version 1.
bool ParseTzif(const std::string& d, Zone* z) {
  // Reads one header and its data block starting at `at`, replacing what z held. tbytes is the
  // width of a transition time, while the header counts take 4 bytes in either block. `end`
  // receives the offset just past the block, which is where a second header starts.
  auto section = [&](size_t at, int tbytes, size_t* end) -> bool {
    if (d.size() < at + 44 || d.compare(at, 4, "TZif") != 0) return false;
    size_t isut = size_t(BigEndian(d, at + 20, 4)), isstd = size_t(BigEndian(d, at + 24, 4));
    size_t leap = size_t(BigEndian(d, at + 28, 4)), timecnt = size_t(BigEndian(d, at + 32, 4));
    size_t typecnt = size_t(BigEndian(d, at + 36, 4)), charcnt = size_t(BigEndian(d, at + 40, 4));
    size_t p = at + 44;
    // Size of the whole data block, compared with the file before anything in it is read. Each
    // transition takes a time plus one index byte, each type 6 bytes, each leap record a time plus
    // 4 bytes. Two transitions with 4-byte times, two types and 8 abbreviation bytes need 8 + 2 +
    // 12 + 8 = 30.
    size_t need = timecnt * size_t(tbytes) + timecnt + typecnt * 6 + charcnt +
                  leap * size_t(tbytes + 4) + isstd + isut;
    // A block without types is refused because Zone::At relies on types.front().
    if (typecnt == 0 || d.size() < p + need) return false;
    // Drops the default UTC type, or the 32-bit data when the 64-bit block is read, so the two
    // blocks are never mixed.
    z->transitions.clear(), z->type_of.clear(), z->types.clear();
    for (size_t i = 0; i < timecnt; ++i)
      z->transitions.push_back(BigEndian(d, p + i * size_t(tbytes), tbytes));
    p += timecnt * size_t(tbytes);
    for (size_t i = 0; i < timecnt; ++i) z->type_of.push_back(uint8_t(d[p + i]));
    p += timecnt;
    // The abbreviation text follows the type records, and each record points into it by byte
    // index.
    size_t chars = p + typecnt * 6;
    for (size_t i = 0; i < typecnt; ++i) {
      ZoneType t;
      // A type record is a 4-byte offset in seconds east of UTC, a daylight-saving flag that is
      // not read here, and the abbreviation index in byte 5.
      t.offset = int32_t(BigEndian(d, p + i * 6, 4));
      size_t idx = static_cast<unsigned char>(d[p + i * 6 + 5]);
      // An index outside the text leaves the default abbreviation in place. strnlen stops at the
      // end of the text even if the closing NUL is absent.
      if (idx < charcnt)
        t.abbrev =
            std::string(d.c_str() + chars + idx, strnlen(d.c_str() + chars + idx, charcnt - idx));
      z->types.push_back(t);
    }
    // Zone::At indexes types without a check, so every index is verified here.
    for (uint8_t t : z->type_of)
      if (t >= z->types.size()) return false;
    *end = chars + charcnt + leap * size_t(tbytes + 4) + isstd + isut;
    return true;
  };
  size_t end = 0;
  // The first block is read with 4-byte times even in newer files, because its length is needed to
  // find the 64-bit block. On failure z may be partly filled, so the caller must not use it.
  if (!section(0, 4, &end)) return false;
  if (d[4] >= '2') {
    size_t end2 = 0;
    if (!section(end, 8, &end2)) return false;
  }
  return true;
}

// Gives a Zone even for a bad name, with the reason in its error field, so callers test that field
// and not the pointer. "Local" is the exception: when its file cannot be parsed, the result is
// plain UTC with no error.
std::shared_ptr<const Zone> LoadZone(const std::string& name) {
  static PatternCache<Zone> cache;
  return cache.Get(name, [&] {
    auto z = std::make_shared<Zone>();
    // UTC needs no file. The return type is spelled out because all returns of the lambda must
    // deduce to the same type.
    if (name.empty() || name == "UTC") return std::shared_ptr<const Zone>(z);
    std::string path;
    if (name == "Local") {
      // TZ unset and TZ empty differ: unset reads /etc/localtime, empty means UTC. A leading colon
      // is skipped, so ":Europe/Paris" and "Europe/Paris" lead to the same file, and a value
      // starting with a slash is used as a full path.
      const char* tz = std::getenv("TZ");
      if (tz && *tz == ':') ++tz;
      if (tz && *tz == '\0') return std::shared_ptr<const Zone>(z);  // TZ="" is UTC
      path = tz ? (*tz == '/' ? std::string(tz) : "/usr/share/zoneinfo/" + std::string(tz))
                : "/etc/localtime";
    } else {
      // A zone name is a relative path below the zone folder, nothing else.
      bool ok = name[0] != '/' && name.find("..") == std::string::npos &&
                name.find('\\') == std::string::npos;
      if (!ok) {
        z->error = "unknown time zone " + name;
        return std::shared_ptr<const Zone>(z);
      }
      path = "/usr/share/zoneinfo/" + name;
    }
    // A file that cannot be opened yields empty data, which ParseTzif rejects at its size check,
    // so missing and malformed files share one error path.
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) data.clear();
    if (!ParseTzif(data, z.get())) {
      if (name == "Local") return std::shared_ptr<const Zone>(std::make_shared<Zone>());
      // Starts from a fresh Zone because the failed parse may have left partial data in the old
      // one.
      z = std::make_shared<Zone>();
      z->error = "unknown time zone " + name;
    }
    return std::shared_ptr<const Zone>(z);
  });
}

// Civil fields of a moment.
struct Civil {
  int64_t year;
  // month, day and yday count from 1. wday counts from 0 for Sunday, matching the order of kDays.
  int month, day, hour, min, sec, wday, yday;
  // Always 0 to 999999999, also for moments before 1970.
  int64_t nanos;
  int32_t offset;
  std::string abbrev;
};

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February are counted with the previous year, so years run from March and the leap
  // day falls at the end.
  y -= m <= 2;
  // Floor division into 400-year eras; plain division would round negative years towards zero.
  // Year -1 gives (-1 - 399) / 400 = -1.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // Day within the March-based year, from 0. The term (153 * m + 2) / 5 yields the days before a
  // month counted from March: April is 1, giving 155 / 5 = 31.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 shifts day 0 from 0000-03-01 to 1970-01-01. For 1970-01-01,
  // y is 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. For doe 135080 that is (135080 - 92 + 3 - 0) /
  // 365 = 369.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March. With doy 306 it is 10, which becomes January, day 1, and the year
  // goes up by one because the civil year has already turned.
  int64_t mp = (5 * doy + 2) / 153;
  *d = int(doy - (153 * mp + 2) / 5 + 1);
  *m = int(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

Civil ToCivil(int64_t ns, const Zone& zone) {
  int64_t secs = ns / 1000000000, nanos = ns % 1000000000;
  // Division truncates towards zero, so negative times are moved to the floor: ns -1 becomes
  // second -1 with 999999999 nanoseconds.
  if (nanos < 0) nanos += 1000000000, --secs;
  // Transitions are stored in UTC, so the lookup has to use secs before the offset is added.
  const ZoneType& t = zone.At(secs);
  int64_t local = secs + t.offset;
  int64_t days = local / 86400, rem = local % 86400;
  // Same floor step for days: local -1 becomes day -1 with 86399 seconds left, which is 1969-12-31
  // 23:59:59.
  if (rem < 0) rem += 86400, --days;
  Civil c{};
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = int(rem / 3600), c.min = int(rem % 3600 / 60), c.sec = int(rem % 60);
  // days % 7 may be as low as -6, and adding 11 keeps the sum positive while shifting by 4 for
  // Thursday. Day 0 gives 4, day -1 gives 10 % 7 = 3, Wednesday.
  c.wday = int(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  c.yday = int(days - DaysFromCivil(c.year, 1, 1)) + 1;
  c.nanos = nanos;
  c.offset = t.offset;
  c.abbrev = t.abbrev;
  return c;
}

// The short forms are the first three letters of these names, for both formatting and parsing.
const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                         "July",    "August",   "September", "October", "November", "December"};
const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                       "Thursday", "Friday", "Saturday"};

// Go's layout elements, longest first where one is a prefix of another.
const char* kTokens[] = {"January", "Jan",    "Monday", "Mon", "MST",       "2006",    "-07:00:00",
                         "-070000", "-07:00", "-0700",  "-07", "Z07:00:00", "Z070000", "Z07:00",
                         "Z0700",   "Z07",    "002",    "__2", "_2",        "01",      "02",
                         "03",      "04",     "05",     "06",  "15",        "PM",      "pm",
                         "1",       "2",      "3",      "4",   "5"};

// The token at `s`, fractional seconds (".000", ",999") included.
std::string TokenAt(std::string_view s) {
  // The layout rest must not be empty, since s[0] is read at once. A run such as ".000" is one
  // token, but in ".0001" a digit follows the zeros, so the dot is returned as no token and stays
  // literal.
  if ((s[0] == '.' || s[0] == ',') && s.size() > 1 && (s[1] == '0' || s[1] == '9')) {
    size_t n = 1;
    while (n < s.size() && s[n] == s[1]) ++n;
    // Only when no digit follows.
    if (n >= s.size() || !isdigit(static_cast<unsigned char>(s[n])))
      return std::string(s.substr(0, n));
  }
  for (const char* t : kTokens) {
    std::string_view tv(t);
    if (s.substr(0, tv.size()) != tv) continue;
    // "Jan"/"Mon" must not run into a lower-case letter ("Monday" is its own).
    if ((tv == "Jan" || tv == "Mon") && s.size() > 3 && islower(static_cast<unsigned char>(s[3])))
      continue;
    return std::string(tv);
  }
  // Empty means that one byte of the layout is literal text. Real tokens are never empty, so the
  // loops in FormatLayout and ParseLayout advance on each pass.
  return "";
}

// Formats the magnitude and puts the sign in front: -12600 with a colon gives "-03:30". With
// hours_only the minutes are dropped, so 19800 gives "+05". z replaces only a zero offset by "Z".
std::string Offset(int32_t off, bool z, bool colon, bool secs, bool hours_only) {
  if (z && off == 0) return "Z";
  std::string out = off < 0 ? "-" : "+";
  int32_t a = off < 0 ? -off : off;
  out += fmt::format("{:02}", a / 3600);
  if (hours_only) return out;
  out += (colon ? ":" : "") + fmt::format("{:02}", a % 3600 / 60);
  if (secs) out += (colon ? ":" : "") + fmt::format("{:02}", a % 60);
  return out;
}

std::string FormatLayout(const std::string& layout, const Civil& c) {
  std::string out;
  std::string_view s = layout;
  while (!s.empty()) {
    std::string t = TokenAt(s);
    if (t.empty()) {
      out += s[0];
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(t.size());
    // Twelve-hour clock without a zero: hours 0 and 12 both give 12, and 13 gives 1.
    int h12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
    if (t == "January")
      out += kMonths[c.month - 1];
    else if (t == "Jan")
      out += std::string(kMonths[c.month - 1]).substr(0, 3);
    else if (t == "Monday")
      out += kDays[c.wday];
    else if (t == "Mon")
      out += std::string(kDays[c.wday]).substr(0, 3);
    else if (t == "MST")
      out += c.abbrev.empty() ? Offset(c.offset, false, false, false, false) : c.abbrev;
    else if (t == "2006")
      out += fmt::format("{:04}", c.year);
    else if (t == "06")
      out += fmt::format("{:02}", ((c.year % 100) + 100) % 100);
    else if (t == "01")
      out += fmt::format("{:02}", c.month);
    else if (t == "1")
      out += std::to_string(c.month);
    else if (t == "02")
      out += fmt::format("{:02}", c.day);
    else if (t == "_2")
      out += fmt::format("{:>2}", c.day);
    else if (t == "2")
      out += std::to_string(c.day);
    else if (t == "002")
      out += fmt::format("{:03}", c.yday);
    else if (t == "__2")
      out += fmt::format("{:>3}", c.yday);
    else if (t == "15")
      out += fmt::format("{:02}", c.hour);
    else if (t == "03")
      out += fmt::format("{:02}", h12);
    else if (t == "3")
      out += std::to_string(h12);
    else if (t == "04")
      out += fmt::format("{:02}", c.min);
    else if (t == "4")
      out += std::to_string(c.min);
    else if (t == "05")
      out += fmt::format("{:02}", c.sec);
    else if (t == "5")
      out += std::to_string(c.sec);
    else if (t == "PM")
      out += c.hour >= 12 ? "PM" : "AM";
    else if (t == "pm")
      out += c.hour >= 12 ? "pm" : "am";
    else if (t[0] == '-' || t[0] == 'Z') {
      // The flags follow from the token's spelling after its first character. "07:00:00" and
      // "070000" have at least 6 characters and ask for seconds; "07:00" and "0700" are shorter.
      bool z = t[0] == 'Z';
      std::string_view rest = std::string_view(t).substr(1);
      out += Offset(c.offset, z, rest.find(':') != std::string_view::npos, rest.size() >= 6,
                    rest == "07");
    } else if (t[0] == '.' || t[0] == ',') {
      // Digits are cut, not rounded: 123456789 nanoseconds under ".000" gives "123".
      std::string digits = fmt::format("{:09}", c.nanos).substr(0, t.size() - 1);
      // Nines drop trailing zeros, and the separator too if nothing remains. Under ".999",
      // 500000000 gives ".5" and 0 gives no text.
      if (t[1] == '9') {
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        if (!digits.empty()) out += t[0] + digits;
      } else {
        out += t[0] + digits;
      }
    }
  }
  return out;
}

const std::pair<const char*, const char*> kNamedLayouts[] = {
    {"ANSIC", "Mon Jan _2 15:04:05 2006"},
    {"UnixDate", "Mon Jan _2 15:04:05 MST 2006"},
    {"RubyDate", "Mon Jan 02 15:04:05 -0700 2006"},
    {"RFC822", "02 Jan 06 15:04 MST"},
    {"RFC822Z", "02 Jan 06 15:04 -0700"},
    {"RFC850", "Monday, 02-Jan-06 15:04:05 MST"},
    {"RFC1123", "Mon, 02 Jan 2006 15:04:05 MST"},
    {"RFC1123Z", "Mon, 02 Jan 2006 15:04:05 -0700"},
    {"RFC3339", "2006-01-02T15:04:05Z07:00"},
    {"RFC3339Nano", "2006-01-02T15:04:05.999999999Z07:00"},
    {"Kitchen", "3:04PM"},
    {"Stamp", "Jan _2 15:04:05"},
    {"StampMilli", "Jan _2 15:04:05.000"},
    {"StampMicro", "Jan _2 15:04:05.000000"},
    {"StampNano", "Jan _2 15:04:05.000000000"},
    {"DateTime", "2006-01-02 15:04:05"},
    {"DateOnly", "2006-01-02"},
    {"TimeOnly", "15:04:05"},
};

// Names match exactly, including case. Anything else is taken as a layout itself, so a misspelt
// name is not reported here.
std::string ResolveLayout(const std::string& layout) {
  for (auto [name, text] : kNamedLayouts)
    if (layout == name) return text;
  return layout;
}

// The moment a value written in `layout` names, as Go's time.Parse reads it.
base::Result<int64_t> ParseLayout(const std::string& layout, const std::string& value) {
  auto bad = [&](const std::string& what) {
    return base::Fail(base::Error::New(
        fmt::format("parsing time {} as {}: {}", base::Quote(value), base::Quote(layout), what)));
  };
  // Defaults for fields the layout lacks. Year 1 lies outside the nanosecond range, so a layout
  // without a year, such as "15:04:05", ends in the range error below.
  int64_t year = 1;
  int month = 1, day = 1, hour = 0, min = 0, sec = 0;
  int64_t nanos = 0;
  int32_t offset = 0;
  bool pm = false, has_pm = false;
  std::string_view l = layout, v = value;
  // Takes up to max_digits digits from the front of v; on failure v and *out stay unchanged. With
  // limits 1 and 2 both "5" and "15" pass, while limits 2 and 2 refuse "5".
  auto num = [&](size_t min_digits, size_t max_digits, int64_t* out) -> bool {
    size_t n = 0;
    while (n < v.size() && n < max_digits && isdigit(static_cast<unsigned char>(v[n]))) ++n;
    if (n < min_digits) return false;
    *out = 0;
    for (size_t i = 0; i < n; ++i) *out = *out * 10 + (v[i] - '0');
    v.remove_prefix(n);
    return true;
  };
  // Compares without regard to case. len 0 asks for the full name, otherwise for its first len
  // letters.
  auto word = [&](const char* const* names, size_t count, size_t len, int* out) -> bool {
    for (size_t i = 0; i < count; ++i) {
      std::string n = len ? std::string(names[i]).substr(0, len) : names[i];
      if (v.size() >= n.size() && strncasecmp(v.data(), n.data(), n.size()) == 0) {
        *out = int(i);
        v.remove_prefix(n.size());
        return true;
      }
    }
    return false;
  };
  while (!l.empty()) {
    std::string t = TokenAt(l);
    if (t.empty()) {
      if (v.empty() || v[0] != l[0])
        return bad(fmt::format("cannot parse {} as {}", base::Quote(std::string(v)),
                               base::Quote(std::string(l))));
      l.remove_prefix(1), v.remove_prefix(1);
      continue;
    }
    l.remove_prefix(t.size());
    // Holds a number until its branch stores it. For a two-digit year, 69 to 99 become 1969 to
    // 1999 and 0 to 68 become 2000 to 2068.
    int64_t n = 0;
    // The weekday branches use word only to step over the name; it is not compared with the date.
    int idx = 0;
    // In the branches below the comma operator stores the field even when reading failed. That
    // value is never used, because !ok returns at the end of the pass.
    bool ok = true;
    if (t == "January")
      ok = word(kMonths, 12, 0, &idx), month = idx + 1;
    else if (t == "Jan")
      ok = word(kMonths, 12, 3, &idx), month = idx + 1;
    else if (t == "Monday")
      ok = word(kDays, 7, 0, &idx);
    else if (t == "Mon")
      ok = word(kDays, 7, 3, &idx);
    else if (t == "2006")
      ok = num(4, 4, &year);
    else if (t == "06")
      ok = num(2, 2, &n), year = n >= 69 ? 1900 + n : 2000 + n;
    else if (t == "01" || t == "1")
      ok = num(t.size(), 2, &n), month = int(n);
    else if (t == "02" || t == "2" || t == "_2") {
      // One padding space is allowed, so "Jan  5" fits "Jan _2".
      if (t == "_2" && !v.empty() && v[0] == ' ') v.remove_prefix(1);
      ok = num(t == "02" ? 2 : 1, 2, &n), day = int(n);
    } else if (t == "002" || t == "__2") {
      ok = num(1, 3, &n);  // day of year: kept only for validation
    } else if (t == "15")
      ok = num(1, 2, &n), hour = int(n);
    else if (t == "03" || t == "3")
      ok = num(t.size(), 2, &n), hour = int(n), ok = ok && n >= 1 && n <= 12;
    else if (t == "04" || t == "4")
      ok = num(t.size(), 2, &n), min = int(n);
    else if (t == "05" || t == "5") {
      // The lookahead at l below leaves the fraction alone when the layout has its own fraction
      // token next, which applies stricter digit counts.
      ok = num(t.size(), 2, &n), sec = int(n);
      // Go accepts a fraction after seconds even when the layout has none.
      if (ok && v.size() > 1 && (v[0] == '.' || v[0] == ',') &&
          isdigit(static_cast<unsigned char>(v[1])) &&
          !(l.size() > 1 && (l[0] == '.' || l[0] == ',') && (l[1] == '0' || l[1] == '9'))) {
        v.remove_prefix(1);
        std::string digits;
        while (!v.empty() && isdigit(static_cast<unsigned char>(v[0])))
          digits += v[0], v.remove_prefix(1);
        // Pads or cuts to nine digits: "5" becomes 500000000, and a tenth digit is dropped. The
        // cut also keeps stoll from overflowing on long input.
        nanos = std::stoll((digits + "000000000").substr(0, 9));
      }
    } else if (t == "PM" || t == "pm") {
      // Only recorded here, since the marker may come before the hour in the layout. The hour is
      // converted after the loop.
      has_pm = true;
      if (v.size() >= 2 && strncasecmp(v.data(), "PM", 2) == 0)
        pm = true;
      else if (!(v.size() >= 2 && strncasecmp(v.data(), "AM", 2) == 0))
        ok = false;
      if (ok) v.remove_prefix(2);
    } else if (t == "MST") {
      size_t k = 0;
      while (k < v.size() && isupper(static_cast<unsigned char>(v[k]))) ++k;
      ok = k >= 3;  // an abbreviation Go cannot place counts as UTC
      v.remove_prefix(k);
    } else if (t[0] == '-' || t[0] == 'Z') {
      // Only the Z tokens accept a literal "Z", leaving the offset at 0. For a "-07:00" token the
      // same input fails.
      if (t[0] == 'Z' && !v.empty() && v[0] == 'Z') {
        v.remove_prefix(1);
      } else if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
        int sign = v[0] == '-' ? -1 : 1;
        v.remove_prefix(1);
        int64_t hh = 0, mm = 0, ss = 0;
        std::string_view rest = std::string_view(t).substr(1);
        bool colon = rest.find(':') != std::string_view::npos;
        ok = num(2, 2, &hh);
        if (ok && rest != "07") {
          // ok is assigned before remove_prefix reads it, so nothing is removed when the colon is
          // missing or v is empty.
          if (colon) ok = !v.empty() && v[0] == ':', v.remove_prefix(ok ? 1 : 0);
          ok = ok && num(2, 2, &mm);
          if (ok && rest.size() >= 6) {
            if (colon) ok = !v.empty() && v[0] == ':', v.remove_prefix(ok ? 1 : 0);
            ok = ok && num(2, 2, &ss);
          }
        }
        // The sign covers the whole sum: "-03:30" is -(10800 + 1800) = -12600.
        offset = int32_t(sign * (hh * 3600 + mm * 60 + ss));
      } else {
        ok = false;
      }
    } else if (t[0] == '.' || t[0] == ',') {
      // A missing fraction is fine for nines but an error for zeros.
      if (v.empty() || (v[0] != '.' && v[0] != ',')) {
        ok = t[1] == '9';
      } else {
        v.remove_prefix(1);
        std::string digits;
        while (!v.empty() && isdigit(static_cast<unsigned char>(v[0])))
          digits += v[0], v.remove_prefix(1);
        // Zeros demand exactly as many digits as the layout shows, nines take any number from one
        // up: "12" fails under ".000", "123456" passes under ".999".
        ok = !digits.empty() && (t[1] == '9' || digits.size() == t.size() - 1);
        if (ok) nanos = std::stoll((digits + "000000000").substr(0, 9));
      }
    }
    if (!ok)
      return bad(fmt::format("cannot parse {} as {}", base::Quote(std::string(v)), base::Quote(t)));
  }
  if (!v.empty()) return bad("extra text: " + base::Quote(std::string(v)));
  if (has_pm) {
    // With AM or PM present, 3 PM becomes 15, 12 PM stays 12 and 12 AM becomes 0. An hour above 12
    // is refused first.
    if (hour > 12) return bad("hour out of range");
    if (pm && hour < 12) hour += 12;
    if (!pm && hour == 12) hour = 0;
  }
  // February is listed with 29 days, and the day check refuses the 29th separately in common
  // years.
  static const int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // Has to come before the day check, which uses month - 1 as an index.
  if (month < 1 || month > 12) return bad("month out of range");
  if (day < 1 || day > kMonthDays[month - 1] || (month == 2 && day == 29 && !leap))
    return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (min > 59) return bad("minute out of range");
  if (sec > 59) return bad("second out of range");
  // Subtracting the offset turns local time into UTC: 12:00 at +02:00 is 10:00. The 128-bit type
  // holds four-digit years in nanoseconds without overflow, so the range test below sees the true
  // value before it is narrowed.
  __int128 secs =
      (__int128)DaysFromCivil(year, month, day) * 86400 + hour * 3600 + min * 60 + sec - offset;
  __int128 ns = secs * 1000000000 + nanos;
  if (ns > INT64_MAX || ns < INT64_MIN)
    return bad("time outside of the range of nanoseconds since 1970");
  return int64_t(ns);
}

struct Moment {
  int64_t ns = 0;
  std::shared_ptr<const Zone> zone;
  // Used by time.format when the operand names no layout; nines mean that whole seconds print
  // without a fraction.
  std::string layout = "2006-01-02T15:04:05.999999999Z07:00";
};

// A number, or [ns, zone] (and, for time.format, [ns, zone, layout]).
base::Result<Moment> MomentArg(const Value& v, bool with_layout) {
  Moment m;
  // Points at v itself or at the first array element, so both forms share the number check below.
  const Value* n = &v;
  // Stays empty for a bare number, which LoadZone treats as UTC.
  std::string tz;
  if (v.Is(Kind::kArray)) {
    const auto& it = v.Items();
    // The length test comes first so that it[1] exists. Three elements are accepted only with
    // with_layout, so time.date refuses a layout.
    if (it.size() < 2 || it.size() > (with_layout ? 3u : 2u) || !it[1].Is(Kind::kString))
      return base::Fail(
          OperandTypeError(1, v,
                           with_layout ? "array of [number, string] or [number, string, string]"
                                       : "array of [number, string]"));
    n = &it[0];
    tz = it[1].AsString();
    if (it.size() == 3) {
      if (!it[2].Is(Kind::kString))
        return base::Fail(OperandTypeError(1, v, "array of [number, string, string]"));
      m.layout = ResolveLayout(it[2].AsString());
    }
  }
  if (!n->Is(Kind::kNumber)) return base::Fail(OperandTypeError(1, v, "one of {number, array}"));
  auto ns = n->AsNumber().AsInt64();
  if (!ns) return base::Fail("timestamp too big");
  m.ns = *ns;
  m.zone = LoadZone(tz);
  if (!m.zone->error.empty()) return base::Fail(m.zone->error);
  return m;
}

}  // namespace

void RegisterTimeBuiltins(BuiltinRegistry* r) {
  Def(r, "time.format", {"any"}, "string", [](Ctx&, Args a) -> Out {
    auto m = MomentArg(a[0], true);
    if (!m) return std::unexpected(m.error());
    // A bare number therefore prints in UTC with the default layout: 0 gives
    // "1970-01-01T00:00:00Z".
    return Value::Str(FormatLayout(m->layout, ToCivil(m->ns, *m->zone)));
  });
  Def(r, "time.parse_ns", {"string", "string"}, "number", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    REGO_STR(1);
    // The layout is the first operand and the value the second. The result is in UTC nanoseconds,
    // with any numeric offset in the value already applied.
    auto ns = ParseLayout(ResolveLayout(a[0].AsString()), a[1].AsString());
    if (!ns) return std::unexpected(ns.error());
    return Value::Int(*ns);
  });
  Def(r, "time.date", {"any"}, "array", [](Ctx&, Args a) -> Out {
    auto m = MomentArg(a[0], false);
    if (!m) return std::unexpected(m.error());
    Civil c = ToCivil(m->ns, *m->zone);
    return Value::Array({Value::Int(c.year), Value::Int(c.month), Value::Int(c.day)});
  });
  Def(r, "time.clock", {"any"}, "array", [](Ctx&, Args a) -> Out {
    auto m = MomentArg(a[0], false);
    if (!m) return std::unexpected(m.error());
    Civil c = ToCivil(m->ns, *m->zone);
    // Local clock time in the chosen zone with the fraction dropped: -1 in UTC gives [23, 59, 59].
    return Value::Array({Value::Int(c.hour), Value::Int(c.min), Value::Int(c.sec)});
  });
  Def(r, "time.weekday", {"any"}, "string", [](Ctx&, Args a) -> Out {
    auto m = MomentArg(a[0], false);
    if (!m) return std::unexpected(m.error());
    return Value::Str(kDays[ToCivil(m->ns, *m->zone).wday]);
  });
}

}  // namespace rego
