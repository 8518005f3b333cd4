// One record of a raw session stream (a transcript line, or the entry an
// adapter made of it), held as the compact JSON text the evidence encoder
// writes for it. A session of a million lines then costs its text, not a
// tree of nodes per line, and a record that nothing changes is written out
// as the very bytes it holds.
//
//   session::RawMessage m = session::RawMessage::Of(line, parsed);  // parsed = the line's value
//   std::string_view text = m.text();        // what the evidence holds
//   base::Json v = m.Value();                 // decoded, for the few that change
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace qb::materials::ai::session {

class RawMessage {
 public:
  // The JSON null.
  RawMessage() : text_("null") {}
  // The encoder's text of `value`: compact, members in their order, invalid
  // UTF-8 replaced.
  explicit RawMessage(const base::Json& value);
  // A text that is already the encoder's form (IsEncoderText), taken as it
  // is; the caller vouches for it.
  static RawMessage FromEncoderText(std::string text);
  // The message of a text and its parsed value: the text itself when it is
  // the encoder's form already, which spares encoding the value again.
  static RawMessage Of(std::string_view text, const base::Json& value);

  const std::string& text() const { return text_; }
  // The decoded value (null if the text were no JSON).
  base::Json Value() const;

  bool operator==(const RawMessage&) const = default;

 private:
  std::string text_;
};

// The message of an entry object with `member` added last, whose value is
// the encoder text `value`: what encoding the entry with that member would
// write, without a copy of the value ever being encoded.
RawMessage WithLastMember(const base::Json& entry, std::string_view member, std::string_view value);

// The encoder's text of a value (what RawMessage holds for it).
std::string EncoderText(const base::Json& value);

// Whether `text` is exactly what the encoder writes for the value it
// parses to: no white space between tokens, strings escaped only where the
// encoder escapes (quotes, backslashes, control characters) and valid
// UTF-8, integers that fit 64 bits and no other numbers, no key twice in
// one object. Every text it accepts parses; it may refuse some that are
// the encoder's form (numbers with a fraction, say), which are then
// encoded from their value.
bool IsEncoderText(std::string_view text);

// A compact text of the encoder laid out as the encoder lays out a value
// with `indent` spaces per level (one member or element per line, ": "
// after keys, empty objects and lists kept "{}" and "[]").
std::string IndentEncoderText(std::string_view compact, int indent);

// The same layout for a text handed over in parts, cut anywhere: the parts'
// outputs joined are IndentEncoderText of the parts joined.
//
//   EncoderIndenter in(2);
//   in.Feed("{\"a\":[", out); in.Feed("]}", out); in.Finish(out);
class EncoderIndenter {
 public:
  explicit EncoderIndenter(int indent) : indent_(indent) {}
  void Feed(std::string_view part, std::string& out);
  // After the last part: what a text that ends just after "{" or "[" gets.
  void Finish(std::string& out);

 private:
  int indent_;
  size_t level_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool open_ = false;  // the last character was "{" or "[" outside a string
};

}  // namespace qb::materials::ai::session
