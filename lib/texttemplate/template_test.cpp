/*
 * Runs small templates end to end through `Template::Parse` and `Template::Execute` and compares
 * the output or the error text with what is expected. Apart from the test of caller functions,
 * each test walks a table: it sets `Options` from the row, parses, executes on a value and checks
 * the outcome. The first table pins whole outputs and whole messages, while the tables about
 * bounds look only for a fragment, since where a bound trips is not fixed. Rows share nothing but
 * read-only data, so they can be added or reordered freely.
 */
#include "texttemplate/template.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace texttemplate {
namespace {

// Builds the data anew on each call. `inputs` is a map of strings, so its missing keys read ""
// under `kZero`, while the outer map holds values of many kinds and `.missing` still prints "<no
// value>" there. `m` lists b before a on purpose of order: the keys are sorted by `std::map`, so a
// range over it gives "a=1;b=2;".
Value TestData() {
  return Value::Object({
      {"inputs", Value::StringMap({{"x", "1"}, {"env", "prod"}})},
      {"list", Value(List{Value("a"), Value("b")})},
      {"nums", Value(List{Value(1), Value(2), Value(3), Value(4), Value(5)})},
      {"empty", Value(List{})},
      {"m", Value::Object({{"b", Value(2)}, {"a", Value(1)}})},
      {"mm", Value::Object({{"a", Value::Object({{"b", Value("deep")}})}})},
      {"t", Value(true)},
      {"f", Value(false)},
  });
}

// One row of the table below. The members are filled by position, so a row that sets `missing`
// must spell out `fails` first, even when it is false.
struct Case {
  const char* text;
  const char* want;  // the output, or the failure's text
  // True for a failure of either stage; the row does not say whether parsing or execution is to
  // fail.
  bool fails = false;
  // Differs from the default of `Options`, which is `kDefault`: a row that names no mode runs
  // under `kZero`.
  MissingKey missing = MissingKey::kZero;
};

TEST(TextTemplate, RendersAsTheLanguageDoes) {
  // Columns in execution failures count bytes from 0: in "{{ printf 3 }}" the 3 stands at offset
  // 10, hence "1:10", while lines count from 1. Parse failures give the line alone. Some results
  // run together: `index .list 1`, `index .m "a"` and `index "abc" 0` print b, 1 and the byte 97,
  // hence "b197". Lengths stand in for long texts: `%.300f` of 1e300 has 301 digits, a point and
  // 300 decimals, 602 in all.
  const Case kCases[] = {
      // Fields, missing keys and the zero values of maps.
      {"{{ .inputs.x }}", "1"},
      {"[{{ .inputs.missing }}]", "[]"},
      {"{{ .missing }}", "<no value>", false, MissingKey::kDefault},
      {"{{ .missing }}", "<no value>"},
      {"{{ print .missing }}", "<nil>"},
      {"{{ .missing.deeper }}", "<no value>", false, MissingKey::kDefault},
      // Branches, trim markers and comments.
      {"{{ if .t }}y{{ else }}n{{ end }}", "y"},
      {"{{ if .f }}a{{ else if .t }}b{{ else }}c{{ end }}", "b"},
      {"{{ if .f }}a{{ else if .f }}b{{ else }}c{{ end }}", "c"},
      {"{{ with .mm.a }}{{ .b }}{{ else }}none{{ end }}", "deep"},
      {"{{ with .inputs.nope }}x{{ else with .inputs.env }}{{ . }}{{ end }}", "prod"},
      {"a  \n {{- 1 -}} \n b", "a1b"},
      {"x{{/* a comment */}}y", "xy"},
      {"x {{- /* trimmed */ -}} y", "xy"},
      // Variables and pipelines.
      {"{{ $x := 5 }}{{ $x }}{{ $x = 6 }}{{ $x }}", "56"},
      {"{{ \"abc\" | printf \"%s-%s\" \"x\" }}", "x-abc"},
      {"{{ .inputs.env | len | printf \"%03d\" }}", "004"},
      {"{{ range .list }}{{ $.inputs.env }}{{ end }}", "prodprod"},
      {"{{ (index .mm \"a\").b }}", "deep"},
      // Range over lists, maps and integers; else, break and continue.
      {"{{ range $i, $e := .list }}{{ $i }}:{{ $e }} {{ end }}", "0:a 1:b "},
      {"{{ range $k, $v := .m }}{{ $k }}={{ $v }};{{ end }}", "a=1;b=2;"},
      {"{{ range .empty }}x{{ else }}none{{ end }}", "none"},
      {"{{ range 3 }}{{ . }}{{ end }}", "012"},
      {"{{ range .nums }}{{ if eq . 2 }}{{ continue }}{{ end }}{{ if eq . 4 }}{{ break }}{{ end }}"
       "{{ . }}{{ end }}",
       "13"},
      // Definitions.
      {"{{ define \"T\" }}<{{ . }}>{{ end }}{{ template \"T\" \"x\" }}", "<x>"},
      {"{{ block \"B\" .list }}{{ len . }}{{ end }}", "2"},
      // Comparisons and logic.
      {"{{ eq 1 2 3 1 }} {{ ne \"a\" \"b\" }} {{ lt \"a\" \"b\" }} {{ ge 2 3 }} {{ le 1.5 1.5 }}",
       "true true true false true"},
      {"{{ eq .inputs.nope \"\" }}", "true"},
      {"{{ and 1 0 \"x\" }}|{{ or 0 \"\" \"z\" }}|{{ and 1 2 }}|{{ not \"\" }}", "0|z|2|true"},
      // Collections.
      {"{{ len \"h\xC3\xA9llo\" }} {{ len .list }} {{ len .m }}", "6 2 2"},
      {"{{ index .list 1 }}{{ index .m \"a\" }}{{ index \"abc\" 0 }}", "b197"},
      {"{{ slice \"abcdef\" 1 3 }}{{ slice .list 1 }}", "bc[b]"},
      // Printing.
      {"{{ print 1 2 \"a\" 3 }}", "1 2a3"},
      {"{{ println \"a\" 1 }}", "a 1\n"},
      {"{{ printf \"%05.1f|%-4s|%q|%x|%d|%v|%t|%c|%U\" 3.14159 \"ab\" \"q\\\"\" 255 -7 .list true "
       "65 65 }}",
       "003.1|ab  |\"q\\\"\"|ff|-7|[a b]|true|A|U+0041"},
      {"{{ printf \"%d|%s %s\" \"x\" \"a\" }}", "%!d(string=x)|a %!s(MISSING)"},
      {"{{ printf \"%s\" \"a\" 1 }}", "a%!(EXTRA int=1)"},
      {"{{ printf \"%6.2f|%e|%g|%v\" 2.5 1234.5678 0.000012 1e21 }}",
       "  2.50|1.234568e+03|1.2e-05|1e+21"},
      // printf: argument indexes, numbers past their bounds, precisions of
      // floats, characters of %#U, floats in hexadecimal and binary.
      {"{{ printf \"%[2]s %[1]d\" 3 \"x\" }}", "x 3"},
      {"{{ printf \"%[3]*.[2]*[1]f\" 7.5 3 8 }}", "   7.500"},
      {"{{ printf \"%d %d %#[1]o %#o\" 8 9 }}", "8 9 010 011"},
      {"{{ printf \"%[5]d\" 1 2 }}", "%!d(BADINDEX)"},
      {"{{ printf \"%[0]d|%[x]d|%[]d\" 1 }}", "%!d(BADINDEX)|%!d(BADINDEX)|%!d(BADINDEX)"},
      {"{{ printf \"%[1]d\" 1 2 }}", "1"},
      {"{{ printf \"%[2]5d\" 1 2 }}", "%!d(BADINDEX)"},
      {"{{ printf \"%.1000e\" 1.5 | len }}", "1006"},
      {"{{ printf \"%.300f\" 1e300 | len }}", "602"},
      {"{{ printf \"%12345678d|\" 1 }}", "%!(NOVERB)%!(EXTRA int=1)"},
      {"{{ printf \"%.12345678d|\" 1 }}", "%!(NOVERB)%!(EXTRA int=1)"},
      {"{{ printf \"%*d|\" 1000000 1 | len }}", "1000001"},
      {"{{ printf \"%*d\" 1000001 1 }}", "%!(BADWIDTH)1"},
      {"{{ printf \"%.*d|%.*d\" -1 7 \"x\" 8 }}", "%!(BADPREC)7|%!(BADPREC)8"},
      {"{{ printf \"%-*d|\" -3 7 }}", "7  |"},
      {"{{ printf \"%.2v|%.3v|%.0v\" 3.14159 1234.5678 2.5 }}", "3.1|1.23e+03|2"},
      {"{{ printf \"%#U|%#U|%U|%#.6U\" 0x1F600 10 -1 65 }}",
       "U+1F600 '\xF0\x9F\x98\x80'|U+000A|U+FFFFFFFFFFFFFFFF|U+000041 'A'"},
      {"{{ printf \"%x|%X|%.1x|%x|%x\" 1.0 -3.5 1.96875 0.0 5e-324 }}",
       "0x1p+00|-0X1.CP+01|0x1.0p+01|0x0p+00|0x1p-1074"},
      {"{{ printf \"%b|%b\" 1.0 0.5 }}", "4503599627370496p-52|4503599627370496p-53"},
      // html, js and urlquery print nil as no value.
      {"{{ html nil }}|{{ js nil }}|{{ urlquery nil }}",
       "&lt;no value&gt;|\\u003Cno value\\u003E|%3Cno+value%3E"},
      {"{{ html 1 nil 2 }}", "1&lt;no value&gt;2"},
      {"{{ print nil }}", "<nil>"},
      // Number and character literals.
      {"{{ 0x1p4 }} {{ 0x1.8p1 }} {{ 1_0 }} {{ 0x_1F }} {{ 0_7 }}", "16 3 10 31 7"},
      {"{{ '\\'' }} {{ '\\xFF' }} {{ '\\377' }} {{ '\\u00e9' }} {{ '\"' }} {{ '\xC3\xA9' }}",
       "39 255 255 233 34 233"},
      {"{{ 0x123. }}", "template: quillbeam:1: illegal number syntax: \"0x123.\"", true},
      {"{{ 0x1.8 }}", "template: quillbeam:1: illegal number syntax: \"0x1.8\"", true},
      {"{{ 1__0 }}", "template: quillbeam:1: illegal number syntax: \"1__0\"", true},
      {"{{ 1_ }}", "template: quillbeam:1: illegal number syntax: \"1_\"", true},
      {"{{ 0x_ }}", "template: quillbeam:1: illegal number syntax: \"0x_\"", true},
      {"{{ '\\\"' }}", "template: quillbeam:1: invalid syntax", true},
      {"{{ '\\u0' }}", "template: quillbeam:1: invalid syntax", true},
      {"{{ '\\uD800' }}", "template: quillbeam:1: invalid syntax", true},
      {"{{ 'ab' }}", "template: quillbeam:1: malformed character constant: 'ab'", true},
      {"{{ 1i }}", "template: quillbeam:1: bad number syntax: \"1i\"", true},
      {"{{ html \"<a href='x'>&\\\"\" }}", "&lt;a href=&#39;x&#39;&gt;&amp;&#34;"},
      {"{{ js \"it's <b>=\\\"x\\\"\\n\" }}", "it\\'s \\u003Cb\\u003E\\u003D\\\"x\\\"\\u000A"},
      {"{{ urlquery \"a b&c=d/\xC3\xA9\" }}", "a+b%26c%3Dd%2F%C3%A9"},
      {"{{ 0x1F }} {{ 1e3 }} {{ 'a' }} {{ 1_000 }} {{ 2.50 }} {{ -4 }} {{ `raw\\n` }}",
       "31 1000 97 1000 2.5 -4 raw\\n"},
      // Parse failures.
      {"{{ if .t }}a", "template: quillbeam:1: unexpected EOF", true},
      {"{{ foo }}", "template: quillbeam:1: function \"foo\" not defined", true},
      {"{{ .a", "template: quillbeam:1: unclosed action", true},
      {"{{ .a\n\n", "template: quillbeam:3: unclosed action started at quillbeam:1", true},
      {"x\n{{ .a\n\"b }}",
       "template: quillbeam:3: unterminated quoted string in action started at quillbeam:2", true},

      {"{{ end }}", "template: quillbeam:1: unexpected {{end}}", true},
      {"{{ else }}", "template: quillbeam:1: unexpected {{else}}", true},
      {"{{ $y }}", "template: quillbeam:1: undefined variable \"$y\"", true},
      {"a\n{{ break }}", "template: quillbeam:2: {{break}} outside {{range}}", true},
      {"{{ 1 | 2 }}", "template: quillbeam:1: non executable command in pipeline stage 2", true},
      {"{{ \"x }}", "template: quillbeam:1: unterminated quoted string", true},
      {"{{ if }}{{ end }}", "template: quillbeam:1: missing value for if", true},
      {"{{ .a ) }}", "template: quillbeam:1: unexpected right paren", true},
      {"{{ inputs.x }}{{ if inputs.x }}{{ end }}",
       "template: quillbeam:1: function \"inputs\" not defined", true},
      // Execution failures: location, template and node, then the cause.
      {"{{ .inputs.x.y }}",
       "template: quillbeam:1:3: executing \"quillbeam\" at <.inputs.x.y>: can't evaluate field y "
       "in type string",
       true},
      {"x\n  {{ .m.a.b }}",
       "template: quillbeam:2:5: executing \"quillbeam\" at <.m.a.b>: can't evaluate field b in "
       "type interface {}",
       true},
      {"{{ .nope }}",
       "template: quillbeam:1:3: executing \"quillbeam\" at <.nope>: map has no entry for key "
       "\"nope\"",
       true, MissingKey::kError},
      {"{{ index .list 5 }}",
       "template: quillbeam:1:3: executing \"quillbeam\" at <index .list 5>: error calling index: "
       "index out of range: 5",
       true},
      {"{{ template \"none\" }}",
       "template: quillbeam:1:3: executing \"quillbeam\" at <{{template \"none\"}}>: template "
       "\"none\" not defined",
       true},
      {"{{ len 3 }}",
       "template: quillbeam:1:3: executing \"quillbeam\" at <len 3>: error calling len: len of "
       "type int",
       true},
      {"{{ lt 1 \"a\" }}",
       "template: quillbeam:1:3: executing \"quillbeam\" at <lt 1 \"a\">: error calling lt: "
       "incompatible types for comparison",
       true},
      {"{{ not 1 2 }}",
       "template: quillbeam:1:3: executing \"quillbeam\" at <not>: wrong number of args for not: "
       "want 1 got 2",
       true},
      {"{{ call .inputs.x 1 }}",
       "template: quillbeam:1:3: executing \"quillbeam\" at <call .inputs.x 1>: error calling "
       "call: non-function .inputs.x of type string",
       true},
      {"{{ call (index .list 0) }}",
       "template: quillbeam:1:3: executing \"quillbeam\" at <call (index .list 0)>: error calling "
       "call: non-function (index .list 0) of type string",
       true},
      {"{{ call .missing }}",
       "template: quillbeam:1:3: executing \"quillbeam\" at <call .missing>: error calling call: "
       "call of nil",
       true, MissingKey::kDefault},
      {"{{ nil }}",
       "template: quillbeam:1:3: executing \"quillbeam\" at <nil>: nil is not a command", true},
      {"{{ printf 3 }}",
       "template: quillbeam:1:10: executing \"quillbeam\" at <3>: expected string; found 3", true},
      {"{{ define \"T\" }}{{ .x.y }}{{ end }}{{ template \"T\" .inputs }}",
       "template: quillbeam:1:19: executing \"T\" at <.x.y>: can't evaluate field y in type string",
       true},
      {"{{ range .inputs.x }}{{ end }}",
       "template: quillbeam:1:9: executing \"quillbeam\" at <.inputs.x>: range can't iterate over "
       "1",
       true},
  };
  for (const auto& c : kCases) {
    // The rows share one loop, so the template's text is what tells which of them failed.
    SCOPED_TRACE(c.text);
    Options o;
    o.missing_key = c.missing;
    auto t = Template::Parse("quillbeam", c.text, o);
    // A parse failure is carried into the same result as an execution failure, so the checks below
    // need not know the stage. It also keeps `t` from being dereferenced when it holds no
    // template.
    base::Result<std::string> out = t ? t->Execute(TestData()) : base::Fail(t.error());
    if (c.fails) {
      // The streamed text is evaluated only when the assertion fails, that is when `out` holds an
      // output, so `*out` is valid there. An ASSERT leaves the test at once, which skips the
      // remaining rows but keeps the next line from reading an error that does not exist.
      ASSERT_FALSE(out) << *out;
      // Compares the whole message, prefix included, so a change of wording, line or column shows
      // up here.
      EXPECT_EQ(out.error().Message(), c.want);
    } else {
      ASSERT_TRUE(out) << out.error().Message();
      EXPECT_EQ(*out, c.want);
    }
  }
}

TEST(TextTemplate, CallsTheCallersFunctions) {
  // Both bounds are 1, so the body reads `a[0]` without looking at the size of the span. The
  // argument's type is not bounded by them and has to be checked by hand. In `.inputs.env | upper`
  // the piped value is that one argument.
  FuncMap funcs = {{"upper", Function{1, 1, [](std::span<const Value> a) -> base::Result<Value> {
                                        if (!a[0].Is<std::string>())
                                          return base::Fail("not a string");
                                        // `As` returns a const reference to text that other values
                                        // may share, so the letters are changed in a copy.
                                        std::string s = a[0].As<std::string>();
                                        for (char& c : s) c = char(std::toupper(c));
                                        return Value(s);
                                      }}}};
  Options o;
  // The options keep a plain pointer, so `funcs` has to stay alive while they are in use. It must
  // be set before `Parse`, which looks names up; without it `upper` would fail as not defined.
  o.funcs = &funcs;
  auto t = Template::Parse("t", "{{ .inputs.env | upper }} {{ upper \"a\" }}", o);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(*t->Execute(TestData()), "PROD A");
  // Parsing succeeds although the argument is a number: the function itself rejects it, and only
  // when it is called.
  auto bad = Template::Parse("t", "{{ upper 1 }}", o);
  ASSERT_TRUE(bad);
  // The function returns just "not a string"; the location, the template's name, the node and
  // "error calling upper" are put before it by the execution.
  EXPECT_EQ(bad->Execute(TestData()).error().Message(),
            "template: t:1:3: executing \"t\" at <upper 1>: error calling upper: not a string");
}

// A hostile template ends in a failure, never in a crash, a hang or
// unbounded memory.
TEST(TextTemplate, BoundsHostileTemplates) {
  // 5000 levels of parentheses, against the 998 that the stack test below expects to parse.
  const std::string kDeep = "{{" + std::string(5000, '(') + "1" + std::string(5000, ')') + "}}";
  // The eight nested ranges over five numbers would make 5^8 = 390625 innermost iterations, more
  // than the 200000 steps allowed below. The sixteen-byte body of the long range fills the output
  // bound after 65536 iterations.
  const struct {
    std::string text;
    // A part of the failure's text, not the whole.
    const char* want;
  } kCases[] = {
      {"{{ define \"r\" }}{{ template \"r\" }}{{ end }}{{ template \"r\" }}",
       "exceeded maximum template depth (1000)"},
      {"{{ range 100000000000 }}xxxxxxxxxxxxxxxx{{ end }}", "exceeds"},
      {"{{ range 100000000000 }}{{ end }}", "execution steps"},
      {"{{ range .nums }}{{ range $.nums }}{{ range $.nums }}{{ range $.nums }}{{ range $.nums }}"
       "{{ range $.nums }}{{ range $.nums }}{{ range $.nums }}{{ end }}{{ end }}{{ end }}{{ end }}"
       "{{ end }}{{ end }}{{ end }}{{ end }}",
       "execution steps"},
      {kDeep, "max expression depth exceeded"},
      // Three blocks and a call a level: the rendering's nesting runs out
      // before the calls' depth does.
      {"{{ define \"r\" }}{{ if 1 }}{{ if 1 }}{{ if 1 }}{{ template \"r\" }}{{ end }}{{ end }}"
       "{{ end }}{{ end }}{{ template \"r\" }}",
       "exceeded maximum nesting depth"},
  };
  for (const auto& c : kCases) {
    // The text is cut because the row with the parentheses is over 10000 characters long.
    SCOPED_TRACE(c.text.substr(0, 60));
    Options o;
    // 1048576 bytes, low enough that the range that prints is stopped by its output. With a step
    // for the iteration and one for the text, 65536 rounds take about 131072 steps, still under
    // the bound on the next line. Lowering `max_steps` without lowering this would change which
    // bound is hit.
    o.max_output_bytes = 1 << 20;
    o.max_steps = 200'000;
    auto t = Template::Parse("t", c.text, o);
    // The bounds act at either stage, so a refusal by the parser counts as well as one by the
    // execution.
    base::Result<std::string> out = t ? t->Execute(TestData()) : base::Fail(t.error());
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().Message().find(c.want), std::string::npos) << out.error().Message();
  }
}

// Renderings that nest as deep as the bounds allow, each level shaped
// differently, finish on an ordinary thread's stack: the bounds stop a
// hostile template before the stack runs out.
TEST(TextTemplate, DeepestRenderingsFitTheStack) {
  // 2500 maps, each holding the one before under "n". That is more than the 1000 calls allowed by
  // default, so the recursion meets a bound before it reaches the string at the bottom, where `.n`
  // would fail with another message. Each round shares the previous map instead of copying it.
  Value data = Value("end");
  for (int i = 0; i < 2500; ++i) data = Value::Object({{"n", data}});
  // 1200 lists of one element each. The 998 nested ranges each take one layer off and leave 202,
  // so the innermost range still gets a list and not the string, over which it could not iterate.
  Value lists = Value("end");
  for (int i = 0; i < 1200; ++i) lists = Value(List{lists});
  // Wrapped around the argument of a recursive call, so a deep pipeline is evaluated while many
  // calls are already on the stack.
  const std::string parens = std::string(998, '(') + ".n" + std::string(998, ')');
  const struct {
    std::string name;
    std::string text;
    Value data;
    // Null marks a row that must render without failing.
    const char* want;  // the failure's text
  } kCases[] = {
      {"with, if and a call a level",
       "{{ define \"r\" }}{{ with .n }}{{ if 1 }}{{ template \"r\" . }}{{ end }}{{ end }}{{ end }}"
       "{{ template \"r\" . }}",
       data, "exceeded maximum"},
      {"a range and a call a level",
       "{{ define \"r\" }}{{ range . }}{{ template \"r\" . }}{{ end }}{{ end }}{{ template \"r\" . "
       "}}",
       lists, "exceeded maximum"},
      {"pipelines in parentheses below calls",
       "{{ define \"r\" }}{{ with .n }}{{ template \"r\" " + parens +
           " }}{{ end }}{{ end }}{{ template \"r\" . }}",
       data, "exceeded maximum"},
      {"ranges as deep as a text nests them",
       std::string("{{ template \"r\" . }}{{ define \"r\" }}") +
           [] {
             // The inner ranges are closed here, and the "{{ end }}" appended after the lambda
             // closes the define. The call stands before the definition, which works because the
             // whole text is parsed before anything runs.
             std::string t;
             for (int i = 0; i < 998; ++i) t += "{{ range . }}";
             for (int i = 0; i < 998; ++i) t += "{{ end }}";
             return t;
           }() +
           "{{ end }}",
       lists, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The default bounds are what is being tried here, so none is overridden; raising a default
    // may need more stack than these rows prove enough.
    auto t = Template::Parse("t", c.text, Options{});
    ASSERT_TRUE(t) << t.error().Message();
    base::Result<std::string> out = t->Execute(c.data);
    // Only success is checked, as the nested ranges contain no text to print.
    if (c.want == nullptr) {
      EXPECT_TRUE(out) << out.error().Message();
    } else {
      ASSERT_FALSE(out);
      // "exceeded maximum" begins the messages for both the template depth and the nesting depth,
      // so a row passes whichever of the two is reached first.
      EXPECT_NE(out.error().Message().find(c.want), std::string::npos) << out.error().Message();
    }
  }
}

// Time and memory: a rendering stops at its deadline, when cancelled, and
// at its memory bound, whatever the steps and output it has left; values
// it only reads are shared, so holding a big text many times costs nothing.
TEST(TextTemplate, BoundsTimeAndMemory) {
  using std::chrono::steady_clock;
  // 8388608 bytes, the length that the last row prints.
  const std::string big(8 << 20, 'b');
  std::string twenty;
  // Declares $v0 to $v19, all reading the same text. Twenty copies would take 160 MiB, so the row
  // that uses them fits its 64 MiB bound only as long as variables share the text.
  for (int i = 0; i < 20; ++i) twenty += "{{ $v" + std::to_string(i) + " := $.s }}";
  // Set before any rendering starts, so the outcome does not depend on timing. It is declared
  // outside the loop because the options hold only its address.
  const std::atomic<bool> cancelled{true};
  // Doubling "a" 20 times gives 2^20 = 1048576 bytes, which fits in 64 MiB; 32 doublings would
  // need 4 GiB and must hit the bound on the way.
  const struct {
    std::string text;
    steady_clock::duration timeout;  // zero: no deadline
    bool cancel;
    // Zero sets no bound.
    size_t memory;
    const char* want;  // the output's start, or the failure's end
    bool fails;
  } kCases[] = {
      {"{{ $x := \"a\" }}{{ range 32 }}{{ $x = printf \"%s%s\" $x $x }}{{ end }}{{ len $x }}",
       {},
       false,
       64 << 20,
       "memory limit of 67108864 bytes exceeded",
       true},
      {"{{ $x := \"a\" }}{{ range 20 }}{{ $x = printf \"%s%s\" $x $x }}{{ end }}{{ len $x }}",
       {},
       false,
       64 << 20,
       "1048576",
       false},
      {"{{ range 100000000 }}{{ end }}", std::chrono::milliseconds(50), false, 0,
       "context deadline exceeded", true},
      {"{{ range 100000000 }}{{ end }}", {}, true, 0, "context canceled", true},
      {"{{ range 3 }}{{ end }}ok", std::chrono::seconds(60), false, 0, "ok", false},
      {twenty + "{{ len $v19 }} {{ range 300000 }}{{ if $.s }}{{ end }}{{ end }}",
       std::chrono::seconds(60), false, 64 << 20, "8388608 ", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    Options o;
    // Far above the default of 10 million, which the ranges of 100 million would reach; they must
    // be stopped by the deadline or the cancellation, not by their steps.
    o.max_steps = 1'000'000'000;
    o.max_memory_bytes = c.memory;
    // The clock starts before the parse, so parsing uses up part of the timeout. A zero timeout
    // keeps the default, the latest time there is, and not a deadline that has already passed.
    if (c.timeout != steady_clock::duration{}) o.deadline = steady_clock::now() + c.timeout;
    // Otherwise the pointer stays null and nothing can cancel the rendering.
    if (c.cancel) o.cancel = &cancelled;
    auto t = Template::Parse("t", c.text, o);
    ASSERT_TRUE(t) << t.error().Message();
    auto out = t->Execute(Value::Object({{"s", Value(big)}}));
    if (c.fails) {
      ASSERT_FALSE(out);
      // The line, column and node before the cause depend on where the rendering was stopped, so
      // only the end is compared.
      EXPECT_TRUE(out.error().Message().ends_with(c.want)) << out.error().Message();
      // Shows that a stop by time, cancellation or memory is still reported as a failure of this
      // template, with its usual prefix.
      EXPECT_TRUE(out.error().Message().starts_with("template: t:")) << out.error().Message();
    } else {
      ASSERT_TRUE(out) << out.error().Message();
      // The output is cut in the message, so that a wrong result of several megabytes does not
      // flood the log.
      EXPECT_TRUE(out->starts_with(c.want)) << out->substr(0, 80);
    }
  }
}

}  // namespace
}  // namespace texttemplate
