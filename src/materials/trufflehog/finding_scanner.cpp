#include "materials/trufflehog/finding_scanner.h"

#include <array>
#include <charconv>
#include <cstring>

#include "base/utf8.h"
#include "materials/readers/report_json.h"

namespace qb::materials::trufflehog {

namespace {

// Keys an object under Data may have before the scanner leaves it to the
// tree reader.
constexpr size_t kMaxScannedKeys = 64;

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

enum : unsigned char { kPlain, kQuote, kBackslash, kControl, kHigh };

constexpr std::array<unsigned char, 256> kStringClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControl;
  for (int c = 0x80; c <= 0xFF; ++c) t[c] = kHigh;
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  return t;
}();

// The members of a finding this reader fills.
enum Field {
  kSourceMetadata,
  kSourceID,
  kSourceType,
  kSourceName,
  kDetectorType,
  kDetectorName,
  kDecoderName,
  kVerified,
  kRaw,
  kRedacted,
  kFieldCount,
};

constexpr std::string_view kFieldNames[kFieldCount] = {
    "SourceMetadata", "SourceID",    "SourceType", "SourceName", "DetectorType",
    "DetectorName",   "DecoderName", "Verified",   "Raw",        "Redacted",
};

int MatchField(std::string_view key) {
  for (int f = 0; f < kFieldCount; ++f) {
    if (EqualFoldASCII(key, kFieldNames[f])) return f;
  }
  return kFieldCount;
}

struct Number {
  std::string_view token;
  bool integer = false;  // no fraction, no exponent
};

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  std::optional<std::vector<Finding>> Read() {
    std::vector<Finding> out;
    Space();
    if (At('[')) {
      ++i_;
      Space();
      if (At(']')) {
        ++i_;
      } else {
        while (true) {
          Space();
          if (!Element(out)) return std::nullopt;
          Space();
          if (At(',')) {
            ++i_;
            continue;
          }
          if (!At(']')) return std::nullopt;
          ++i_;
          break;
        }
      }
      Space();
      if (i_ != s_.size()) return std::nullopt;
      return out;
    }
    // JSON lines: objects or nulls, one after another; about one a line.
    out.reserve(CountLines());
    while (i_ < s_.size()) {
      if (Word("null")) {
        // A bare value runs on to the next white space.
        if (i_ < s_.size() && !IsJsonSpace(s_[i_])) return std::nullopt;
        out.emplace_back();
      } else {
        if (!At('{')) return std::nullopt;
        out.emplace_back();
        if (!ReadFinding(out.back())) return std::nullopt;
      }
      Space();
    }
    return out;
  }

 private:
  size_t CountLines() const {
    size_t lines = 1;
    for (const char* p = s_.data() + i_; p < s_.data() + s_.size(); ++lines) {
      p = static_cast<const char*>(std::memchr(p, '\n', size_t(s_.data() + s_.size() - p)));
      if (!p) break;
      ++p;
    }
    return lines;
  }

  bool At(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void Space() {
    while (i_ < s_.size() && IsJsonSpace(s_[i_])) ++i_;
  }
  bool Word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  // An element of the array: a finding or null.
  bool Element(std::vector<Finding>& out) {
    out.emplace_back();
    if (Word("null")) return true;
    return At('{') && ReadFinding(out.back());
  }

  // At a quote: the string, decoded into `out` when given.
  bool String(std::string* out, bool* escaped = nullptr) {
    const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
    const size_t n = s_.size();
    ++i_;
    size_t run = i_;
    if (out) out->clear();
    bool esc = false;
    while (true) {
      while (i_ < n && kStringClass[p[i_]] == kPlain) ++i_;
      if (i_ >= n) return false;
      switch (kStringClass[p[i_]]) {
        case kHigh: {
          size_t len = base::Utf8SequenceLength(s_, i_);
          if (len == 0) return false;
          i_ += len;
          continue;
        }
        case kQuote:
          if (out) out->append(s_.substr(run, i_ - run));
          ++i_;
          if (escaped) *escaped = esc;
          return true;
        case kBackslash:
          esc = true;
          if (out) out->append(s_.substr(run, i_ - run));
          if (!Escape(out)) return false;
          run = i_;
          continue;
        default:  // a control character
          return false;
      }
    }
  }

  // At a backslash: one escape, its character appended to `out`; a lone
  // surrogate is refused, as strict readers do.
  bool Escape(std::string* out) {
    std::string scratch;
    const base::JsonEscape e = base::AppendJsonEscape(out ? *out : scratch, s_.substr(i_));
    if (e.length == 0 || e.lone_surrogate) return false;
    i_ += e.length;
    return true;
  }

  // The grammar of a number, read past.
  bool ReadNumber(Number& num) {
    const size_t start = i_;
    auto digits = [&] {
      size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ > from;
    };
    if (At('-')) ++i_;
    if (At('0')) {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    num.integer = true;
    if (At('.')) {
      ++i_;
      if (!digits()) return false;
      num.integer = false;
    }
    if (At('e') || At('E')) {
      // Could overflow to infinity, which the JSON library refuses.
      return false;
    }
    num.token = s_.substr(start, i_ - start);
    // Past a few hundred digits even a plain number could overflow.
    return num.token.size() <= 300;
  }

  bool Integer(int64_t& out) {
    Number num;
    if (!ReadNumber(num) || !num.integer) return false;
    auto [p, ec] = std::from_chars(num.token.data(), num.token.data() + num.token.size(), out);
    return ec == std::errc() && p == num.token.data() + num.token.size();
  }

  // Any value, checked and read past; with `out`, also written compactly as
  // the JSON library writes it. Nesting is followed on a stack, not by
  // recursion.
  bool Value(std::string* out) {
    struct Level {
      bool object;
      size_t keys_from;  // where this object's keys start in keys_
    };
    std::vector<Level> levels;
    const size_t keys_base = keys_.size();
    auto member_key = [&]() -> bool {
      Space();
      if (!At('"')) return false;
      bool escaped = false;
      if (!String(out ? &key_ : nullptr, &escaped)) return false;
      if (out) {
        // A repeated key keeps its first place in the tree and its last
        // value; left to the tree reader.
        const size_t from = levels.back().keys_from;
        // Past a few keys the look-up would grow with the square of the
        // object; such objects go to the tree reader, which is linear.
        if (keys_.size() - from >= kMaxScannedKeys) return false;
        for (size_t k = from; k < keys_.size(); ++k) {
          if (keys_[k] == key_) return false;
        }
        keys_.push_back(key_);
        if (escaped) {
          base::AppendJsonString(*out, key_);
        } else {
          *out += '"';
          *out += key_;
          *out += '"';
        }
      }
      Space();
      if (!At(':')) return false;
      ++i_;
      if (out) *out += ':';
      return true;
    };
    while (true) {
      Space();
      if (i_ >= s_.size()) return false;
      const char c = s_[i_];
      bool opened = false;
      if (c == '{' || c == '[') {
        ++i_;
        if (out) *out += c;
        Space();
        const char close = c == '{' ? '}' : ']';
        if (At(close)) {
          ++i_;
          if (out) *out += close;
        } else {
          // The tree reader refuses what nests too deep, with its own text;
          // values sit at most two levels into a finding.
          if (levels.size() >= size_t(base::kMaxJSONDepth - 2)) return false;
          levels.push_back({c == '{', keys_.size()});
          if (c == '{' && !member_key()) return false;
          opened = true;
        }
      } else if (c == '"') {
        const size_t start = i_;
        bool escaped = false;
        if (!String(out ? &scratch_ : nullptr, &escaped)) return false;
        if (out) {
          if (escaped) {
            base::AppendJsonString(*out, scratch_);
          } else {
            out->append(s_.substr(start, i_ - start));
          }
        }
      } else if (c == 't' || c == 'f' || c == 'n') {
        std::string_view w = c == 't' ? "true" : c == 'f' ? "false" : "null";
        if (!Word(w)) return false;
        if (out) out->append(w);
      } else {
        Number num;
        if (!ReadNumber(num)) return false;
        if (out) {
          // Integers the library writes back as they are; others it
          // formats its own way.
          int64_t as_signed = 0;
          uint64_t as_unsigned = 0;
          const char* b = num.token.data();
          const char* e = b + num.token.size();
          bool fits = num.token.front() == '-'
                          ? std::from_chars(b, e, as_signed).ec == std::errc() && as_signed != 0
                          : std::from_chars(b, e, as_unsigned).ec == std::errc();
          if (!num.integer || !fits) return false;
          out->append(num.token);
        }
      }
      if (opened) continue;
      // After a value: the next member or element, or the end of levels.
      while (true) {
        if (levels.empty()) {
          keys_.resize(keys_base);
          return true;
        }
        Space();
        const bool object = levels.back().object;
        if (At(',')) {
          ++i_;
          if (out) *out += ',';
          if (object && !member_key()) return false;
          break;
        }
        if (!At(object ? '}' : ']')) return false;
        ++i_;
        if (out) *out += object ? '}' : ']';
        keys_.resize(levels.back().keys_from);
        levels.pop_back();
      }
    }
  }

  // At "{": an object, each member handed to `member` with the reader at
  // its value (the key is valid until the value is read).
  template <class F>
  bool ReadObject(F&& member) {
    ++i_;
    Space();
    if (At('}')) {
      ++i_;
      return true;
    }
    while (true) {
      Space();
      if (!At('"') || !String(&key_)) return false;
      Space();
      if (!At(':')) return false;
      ++i_;
      Space();
      if (!member(std::string_view(key_))) return false;
      Space();
      if (At(',')) {
        ++i_;
        continue;
      }
      if (!At('}')) return false;
      ++i_;
      return true;
    }
  }

  // At "{": one finding.
  bool ReadFinding(Finding& f) {
    bool seen[kFieldCount] = {};
    return ReadObject([&](std::string_view key) {
      const int field = MatchField(key);
      if (field < kFieldCount) {
        // A member given twice, in any case, is left to the tree reader.
        if (seen[field]) return false;
        seen[field] = true;
      }
      return Member(field, f);
    });
  }

  bool Member(int field, Finding& f) {
    if (field == kFieldCount) return Value(nullptr);
    if (Word("null")) return true;
    switch (field) {
      case kSourceMetadata:
        return At('{') && ReadMetadata(f);
      case kSourceID:
        return Integer(f.source_id);
      case kSourceType:
        return Integer(f.source_type);
      case kDetectorType:
        return Integer(f.detector_type);
      case kSourceName:
        return At('"') && String(&f.source_name);
      case kDetectorName:
        return At('"') && String(&f.detector_name);
      case kDecoderName:
        return At('"') && String(&f.decoder_name);
      case kRaw:
        return At('"') && String(&f.raw);
      case kRedacted:
        return At('"') && String(&f.redacted);
      case kVerified:
        if (Word("true")) {
          f.verified = true;
          return true;
        }
        if (Word("false")) {
          f.verified = false;
          return true;
        }
        return false;
      default:
        return false;
    }
  }

  // At "{": SourceMetadata, of which only Data is kept, as compact JSON.
  bool ReadMetadata(Finding& f) {
    bool seen_data = false;
    return ReadObject([&](std::string_view key) {
      if (!EqualFoldASCII(key, "Data")) return Value(nullptr);
      if (seen_data) return false;
      seen_data = true;
      f.source_metadata_data.clear();
      return Value(&f.source_metadata_data);
    });
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string key_;
  std::string scratch_;
  std::vector<std::string> keys_;  // the keys of the open objects under Data
};

}  // namespace

std::optional<std::vector<Finding>> ScanFindings(std::string_view bytes) {
  return Reader(bytes).Read();
}

}  // namespace qb::materials::trufflehog
