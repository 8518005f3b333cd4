/*
 * Runs Rego queries through the parser, compiler and evaluator and compares what the builtins
 * return with literal expectations. Most tests go through Eval, which compiles an empty module,
 * runs one query that binds x and hands back x, or an undefined value when there is no result.
 * Without strict errors a failing builtin just leaves x undefined; tests that need the error
 * itself set strict_builtin_errors and call Query directly. The key helpers generate fresh OpenSSL
 * keys as JSON Web Keys, so the token tests check that signing and verifying agree, not fixed
 * signatures. The metadata tests compile modules of their own, because annotations are read from
 * module source.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>

#include "rego/builtins_impl.h"
#include "rego/json.h"
#include "rego/pem_testing.h"
#include "rego/policy.h"

namespace rego {
namespace {

// Encodes a number as JSON Web Keys hold it: big-endian bytes in base64url. Size 0 takes the
// fewest bytes that hold the number, so 65537 becomes the three bytes 01 00 01 and then "AQAB". A
// nonzero size gives that many bytes, with zeros in front.
std::string B64Url(const BIGNUM* bn, int size = 0) {
  std::string raw(size_t(size ? size : BN_num_bytes(bn)), '\0');
  // BN_bn2binpad pads on the left but does not truncate, so a nonzero size must be at least
  // BN_num_bytes(bn).
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(raw.data()), int(raw.size()));
  return Base64UrlEncode(raw);
}

// Reads one named number of the key, public or private, and encodes it with B64Url; size is passed
// through, 0 meaning the shortest form.
std::string Param(EVP_PKEY* k, const char* name, int size = 0) {
  // A null pointer makes EVP_PKEY_get_bn_param allocate the number. It then belongs to this
  // function, which frees it once the text is made.
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(k, name, &bn);
  std::string out = B64Url(bn, size);
  BN_free(bn);
  return out;
}

// PEM_write_bio_PUBKEY writes the SubjectPublicKeyInfo form, which holds the public half only, so
// the text can go to the verifying builtins as it is.
std::string PublicPem(EVP_PKEY* k) { return testing::Pem(k, PEM_write_bio_PUBKEY); }

// A fresh key as a private JSON Web Key and a PEM public key.
std::pair<Value, std::string> RsaKey() {
  // The key size is read from a variable argument list as a size_t; a plain int literal would have
  // the wrong type there.
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
  // The key is put together as JSON text without escaping, which works because base64url has no
  // quotes or backslashes. RSA numbers take their shortest form, so no size is passed. The member
  // "d" is what makes the key private: tests get the public half by removing it.
  auto jwk = ParseJson(R"({"kty": "RSA", "n": ")" + Param(k, OSSL_PKEY_PARAM_RSA_N) +
                       R"(", "e": ")" + Param(k, OSSL_PKEY_PARAM_RSA_E) + R"(", "d": ")" +
                       Param(k, OSSL_PKEY_PARAM_RSA_D) + R"("})");
  // The PEM text has to be taken before the key is freed on the next line; the returned pair holds
  // no pointer into OpenSSL's key.
  std::string pem = PublicPem(k);
  EVP_PKEY_free(k);
  return {*jwk, pem};
}

// Makes a fresh P-256 key as a private JSON Web Key and a PEM public key. Each number is padded to
// 32 bytes, the fixed width the format asks for on this curve. In the shortest form about one
// value in 256 would start with a zero byte and come out a byte short, so the tests would depend
// on the key drawn.
std::pair<Value, std::string> EcKey() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  auto jwk =
      ParseJson(R"({"kty": "EC", "crv": "P-256", "x": ")" + Param(k, OSSL_PKEY_PARAM_EC_PUB_X, 32) +
                R"(", "y": ")" + Param(k, OSSL_PKEY_PARAM_EC_PUB_Y, 32) + R"(", "d": ")" +
                Param(k, OSSL_PKEY_PARAM_PRIV_KEY, 32) + R"("})");
  std::string pem = PublicPem(k);
  EVP_PKEY_free(k);
  return {*jwk, pem};
}

// Compiles a module with nothing but a package line, runs the query against it and returns the
// first binding of the first row, so a query should bind one variable only. No rows gives an
// undefined Value. With strict off a builtin's error also ends up undefined, which suits cases
// that expect failure; with strict on it becomes an error of the whole query and fails the test
// with its message, which suits cases that expect a value.
Value Eval(const std::string& query, const Value& input, bool strict = false) {
  auto m = ParseModule("t.rego", "package t\n");
  auto p = Policy::Compile({*m});
  EvalOptions o;
  o.input = input;
  o.strict_builtin_errors = strict;
  auto rows = (*p)->Query(query, o);
  // EXPECT and not ASSERT, since gtest's ASSERT macros return nothing and cannot stand in a
  // function that returns a Value. The message is only read when the check fails, which is when
  // rows holds an error.
  EXPECT_TRUE(rows) << query << ": " << rows.error().Message();
  if (!rows || rows->empty()) return Value();
  return (*rows)[0].bindings.begin()->second;
}

// A fresh Ed25519 key as a private JSON Web Key (an octet key pair).
Value EdKey() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  std::string pub(32, '\0'), priv(32, '\0');
  // Both lengths go in as buffer sizes and come back as the bytes written. An Ed25519 public key
  // and its private seed are 32 bytes each, so the strings are full and need no trimming.
  size_t n = 32, m = 32;
  EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(pub.data()), &n);
  EVP_PKEY_get_raw_private_key(k, reinterpret_cast<unsigned char*>(priv.data()), &m);
  EVP_PKEY_free(k);
  // An octet key pair carries raw bytes, not numbers: "x" is the public key and "d" the private
  // seed, so B64Url and its padding are not involved.
  return *ParseJson(R"({"kty": "OKP", "crv": "Ed25519", "x": ")" + Base64UrlEncode(pub) +
                    R"(", "d": ")" + Base64UrlEncode(priv) + R"("})");
}

// Signs with the private key and verifies with the same key less its "d". The key set case puts an
// unrelated key first, so it passes only if verification goes on past a key that does not fit. The
// case with the other key alone must give false, not an error.
TEST(Jwt, EdDsaJsonWebKeys) {
  Value input = Value::Object({{Value::Str("ed"), EdKey()}, {Value::Str("other"), EdKey()}});
  const std::pair<const char*, bool> cases[] = {
      {R"(x := io.jwt.verify_eddsa(io.jwt.encode_sign({"alg": "EdDSA"}, {"sub": "a"}, input.ed), json.marshal(object.remove(input.ed, ["d"]))))",
       true},
      {R"(x := io.jwt.verify_eddsa(io.jwt.encode_sign({"alg": "EdDSA"}, {"sub": "a"}, input.ed), json.marshal({"keys": [object.remove(input.other, ["d"]), object.remove(input.ed, ["d"])]})))",
       true},
      {R"(x := io.jwt.verify_eddsa(io.jwt.encode_sign({"alg": "EdDSA"}, {"sub": "a"}, input.ed), json.marshal(object.remove(input.other, ["d"]))))",
       false},
      {R"(x := io.jwt.decode_verify(io.jwt.encode_sign({"alg": "EdDSA"}, {"iss": "me"}, input.ed), {"cert": json.marshal(object.remove(input.ed, ["d"]))})[0])",
       true},
  };
  for (const auto& [query, want] : cases) {
    // Strict, so that a failing builtin is reported with its message and is not taken for a token
    // that does not verify.
    Value v = Eval(query, input, true);
    // Checked before the truth value: an undefined result is not true either, and could otherwise
    // pass where false is wanted.
    ASSERT_TRUE(v.IsDefined()) << query;
    EXPECT_EQ(v.IsTrue(), want) << query << " gave " << v.ToString();
  }
  // A key of another curve or of the wrong length is no key.
  for (
      const char* query : {
          R"(x := io.jwt.verify_eddsa(io.jwt.encode_sign({"alg": "EdDSA"}, {"sub": "a"}, input.ed), json.marshal({"kty": "OKP", "crv": "X25519", "x": input.ed.x})))",
          R"(x := io.jwt.verify_eddsa(io.jwt.encode_sign({"alg": "EdDSA"}, {"sub": "a"}, input.ed), json.marshal({"kty": "OKP", "crv": "Ed25519", "x": "AAAA"})))",
          R"(x := io.jwt.encode_sign({"alg": "EdDSA"}, {"sub": "a"}, object.remove(input.ed, ["d"])))",
      })
    EXPECT_FALSE(Eval(query, input).IsDefined()) << query;
}

// Numbers that are not integers reach Go's fmt as float64: %v prints the
// shortest form, in exponent form beyond six integer digits or below 1e-4.
// An alias inside its own anchor makes a document without end as a tree, and
// aliases of aliases one of billions of values: an error of the builtin, not
// a crash or a process that fills the memory.
TEST(Yaml, UnmarshalOfAnEndlessDocumentIsAnError) {
  // Builds ten anchors, a0 to a9. The first is a list of nine scalars and each later one lists
  // nine aliases of the one before, so the text is only 522 bytes long while its expansion has
  // 9^10 = 3486784401 scalars.
  std::string laughs = "a0: &a0 [l, l, l, l, l, l, l, l, l]\n";
  for (int i = 1; i < 10; ++i) {
    const std::string n = std::to_string(i), prev = std::to_string(i - 1);
    laughs += "a" + n + ": &a" + n + " [";
    // The first alias has no comma before it: for i = 1 the line reads "a1: &a1 [*a0, *a0, ...]"
    // with nine aliases.
    for (int j = 0; j < 9; ++j) laughs += (j ? ", *a" : "*a") + prev;
    laughs += "]\n";
  }
  struct Case {
    const char* text;
    const char* want;  // the value as JSON, or none for an error
  } cases[] = {
      {"a: [1, two]", R"({"a":[1,"two"]})"},
      {"base: &b {x: 1}\nuse: *b", R"({"base":{"x":1},"use":{"x":1}})"},
      {"e: &x {f: *x}", nullptr},
      {"&l [1, *l]", nullptr},
      // Aliases that repeat a block, as configuration files do, stay.
      {"base: &b {x: 1, y: [1, 2]}\nu1: *b\nu2: *b\nu3: *b",
       R"({"base":{"x":1,"y":[1,2]},"u1":{"x":1,"y":[1,2]},"u2":{"x":1,"y":[1,2]},"u3":{"x":1,"y":[1,2]}})"},
  };
  for (const auto& c : cases) {
    // The YAML text goes in through the input document, so its quotes, braces and line breaks need
    // no escaping in Rego source.
    Value in = Value::Object({{Value::Str("t"), Value::Str(c.text)}});
    Value got = Eval("x := yaml.unmarshal(input.t)", in);
    // A null want stands for an error, which Eval without strict shows as undefined. Otherwise the
    // value is compared as compact JSON text, so the expected literals have no spaces between
    // their parts.
    if (c.want)
      EXPECT_EQ(ToJson(got).dump(), c.want) << c.text;
    else
      EXPECT_FALSE(got.IsDefined()) << c.text;
  }
  // The steps of Eval are repeated by hand because here the query must fail: Eval would count that
  // as a test failure and would not hand back the message.
  auto m = ParseModule("t.rego", "package t\n");
  auto p = Policy::Compile({*m});
  EvalOptions o;
  o.input = Value::Object({{Value::Str("t"), Value::Str("e: &x {f: *x}")}});
  o.strict_builtin_errors = true;
  auto rows = (*p)->Query("x := yaml.unmarshal(input.t)", o);
  ASSERT_FALSE(rows);
  // The anchor x maps f to x itself, so following the alias goes down one level each time and
  // never ends; it is the depth limit that stops it.
  EXPECT_NE(rows.error().Message().find("nested more than 1000 levels deep"), std::string::npos)
      << rows.error().Message();
  // Ten anchors of nine aliases each: 3.5 billion values.
  o.input = Value::Object({{Value::Str("t"), Value::Str(laughs)}});
  // The same options are used again with only the input replaced, so strict errors are still on.
  rows = (*p)->Query("x := yaml.unmarshal(input.t)", o);
  ASSERT_FALSE(rows);
  // Here the nesting is shallow and the count is what stops it. With lists counted as well as
  // scalars, a4 expands to 66430 values and a5 to 597871, so the limit of 200000 is passed about
  // halfway up the chain and long before a9.
  EXPECT_NE(rows.error().Message().find("aliases expand the document by more than 200000 values"),
            std::string::npos)
      << rows.error().Message();
}

// The arguments are Rego source, so the spelling of each literal reaches the parser. That is why
// 1e6 prints as "1e+06" while 1000 * 1000, a product of integers, prints as "1000000". 0.001 stays
// in plain form and 0.00001 turns into "1e-05", on either side of the lower bound; 1e2 is a float
// too but small enough to print as "100".
TEST(Sprintf, FloatsUnderV) {
  const std::pair<const char*, const char*> cases[] = {
      {"[12.5]", "12.5"},
      {"[0.001]", "0.001"},
      {"[0.00001]", "1e-05"},
      {"[1234567.5]", "1.2345675e+06"},
      {"[-0.25]", "-0.25"},
      {"[0.1]", "0.1"},
      {"[3]", "3"},
      {"[123456789123456789123]", "123456789123456789123"},
      // Integers written with an exponent or a fraction are floats to Go.
      {"[1e6]", "1e+06"},
      {"[-1E6]", "-1e+06"},
      {"[1e30]", "1e+30"},
      {"[1e2]", "100"},
      {"[2.0]", "2"},
      {"[1000 * 1000]", "1000000"},
  };
  for (const auto& [args, want] : cases) {
    // The literal is pasted into the query and not passed as input, since it is the handling of
    // literals in source that is tested; numbers from input have their own test below.
    Value v = Eval(std::string("x := sprintf(\"%v\", ") + args + ")", Value(), true);
    ASSERT_TRUE(v.IsDefined()) << args;
    EXPECT_EQ(v.AsString(), want) << args;
  }
}

TEST(Sprintf, NumbersFromInputKeepHowTheyWereWritten) {
  Value input = *ParseJson(R"({"e": 1e6, "i": 1000000})");
  EXPECT_EQ(Eval(R"(x := sprintf("%v %v", [input.e, input.i]))", input, true).AsString(),
            "1e+06 1000000");
  // A number written with an exponent is a float to %d as well, and Go's fmt answers a verb that
  // does not fit the type with a marker in the output, not with an error, so the query still
  // succeeds under strict.
  EXPECT_EQ(Eval(R"(x := sprintf("%d|%d", [input.e, input.i]))", input, true).AsString(),
            "%!d(float64=1e+06)|1000000");
  // The spelling matters for formatting only: the two numbers compare equal by value.
  EXPECT_EQ(Eval("x := input.e == input.i", input, true), Value::Bool(true));
}

// The example request of the Signature Version 4 documentation: GET of the
// IAM ListUsers action at 2015-08-30T12:36:00Z.
TEST(Aws, SignRequestMatchesTheDocumentedExample) {
  // The last argument is the time in nanoseconds. The method is in lower case and the query
  // parameters are not in sorted order, while the signature is computed over a canonical request
  // with an upper-case method and sorted parameters, so the expected value is reached only if the
  // signer normalises both.
  const char* query = R"(x := providers.aws.sign_req(
      {"method": "get", "url": "https://iam.amazonaws.com/?Version=2010-05-08&Action=ListUsers",
       "headers": {"Content-Type": "application/x-www-form-urlencoded; charset=utf-8",
                   "User-Agent": "not signed"}},
      {"aws_access_key": "AKIDEXAMPLE",
       "aws_secret_access_key": "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
       "aws_service": "iam", "aws_region": "us-east-1"},
      1440938160000000000))";
  Value v = Eval(query, Value(), true);
  ASSERT_TRUE(v.IsDefined());
  const Value* h = v.Find(Value::Str("headers"));
  // Find gives a null pointer for a key that is not there, so the headers are checked before they
  // are dereferenced.
  ASSERT_NE(h, nullptr);
  // The text is compared whole, so it fixes the date in the credential scope, taken from the time
  // argument, and the signed header names, in lower case and sorted. User-Agent is missing from
  // that list although the request carries it.
  EXPECT_EQ(h->Find(Value::Str("Authorization"))->AsString(),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
  EXPECT_EQ(h->Find(Value::Str("X-Amz-Date"))->AsString(), "20150830T123600Z");
  EXPECT_EQ(h->Find(Value::Str("User-Agent"))->AsString(), "not signed");
  EXPECT_EQ(v.Find(Value::Str("method"))->AsString(), "get");  // the request as given

  // s3 signs the payload digest as a header; a session token is signed too;
  // an unsigned payload says so.
  Value s3 = Eval(
      R"(x := providers.aws.sign_req({"method": "PUT", "url": "https://b.s3.amazonaws.com/a b", "raw_body": "hi"},
      {"aws_access_key": "A", "aws_secret_access_key": "S", "aws_service": "s3", "aws_region": "eu-west-1",
       "aws_session_token": "T", "disable_payload_signing": true}, 0).headers)",
      Value(), true);
  // The query ends in .headers, so s3 is the header object itself and not the whole request.
  ASSERT_TRUE(s3.IsDefined());
  EXPECT_EQ(s3.Find(Value::Str("X-Amz-Content-Sha256"))->AsString(), "UNSIGNED-PAYLOAD");
  EXPECT_EQ(s3.Find(Value::Str("X-Amz-Security-Token"))->AsString(), "T");
  // The comma at the end of the searched text closes the list, so a further signed header after
  // the security token would make the test fail.
  EXPECT_NE(s3.Find(Value::Str("Authorization"))
                ->AsString()
                .find("SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token,"),
            std::string::npos);
  // Missing configuration is an error.
  EXPECT_FALSE(
      Eval(
          R"(x := providers.aws.sign_req({"method": "GET", "url": "https://h/"}, {"aws_access_key": "A"}, 0))",
          Value())
          .IsDefined());
}

TEST(RenderTemplate, GoTemplatesOverTheVariables) {
  // The values are picked for their edge cases: n is 0, flag is false, none is null, empty has no
  // items, and deps lists y before x so that the sorted order of map keys shows when it is ranged
  // over or printed.
  Value vars = *ParseJson(R"({"name": "app", "n": 0, "tags": ["a", "b"], "deps": {"y": 2, "x": 1},
      "empty": [], "flag": false, "nested": {"v": "deep"}, "none": null})");
  const std::pair<const char*, const char*> cases[] = {
      {"hello {{.name}}", "hello app"},
      {"{{.nested.v}} {{$.name}}", "deep app"},
      {"{{range .tags}}[{{.}}]{{end}}", "[a][b]"},
      {"{{range $i, $t := .tags}}{{$i}}={{$t}} {{end}}", "0=a 1=b "},
      {"{{range $k, $v := .deps}}{{$k}}:{{$v}};{{end}}", "x:1;y:2;"},
      {"{{range .empty}}x{{else}}none{{end}}", "none"},
      {"{{if .flag}}yes{{else if .name}}named{{else}}no{{end}}", "named"},
      {"{{if .n}}numbers are true{{end}}", "numbers are true"},
      {"{{with .nested}}{{.v}}{{end}}", "deep"},
      {"a  {{- .name -}}  b", "aappb"},
      {"{{/* a comment */}}x", "x"},
      {"{{.tags}} {{.deps}} {{.none}}", "[a b] map[x:1 y:2] <no value>"},
      {"{{\"lit\"}} {{42}}", "lit 42"},
      // Functions and pipelines of the language.
      {"{{len .tags}}", "2"},
      {"{{.name | printf}}", "app"},
      {"{{printf \"%s-%v\" .name .n}} {{if eq .n \"0\"}}zero{{end}}", "app-0 zero"},
      {"{{range $t := .tags}}{{$t | html}}{{end}}{{index .deps \"x\"}}", "ab1"},
  };
  for (const auto& [tmpl, want] : cases) {
    // Template and variables both travel in the input, so quotes and braces in a template need no
    // escaping in the query.
    Value input = Value::Object({{Value::Str("t"), Value::Str(tmpl)}, {Value::Str("v"), vars}});
    Value v = Eval("x := strings.render_template(input.t, input.v)", input, true);
    ASSERT_TRUE(v.IsDefined()) << tmpl;
    EXPECT_EQ(v.AsString(), want) << tmpl;
  }
  // Missing keys, unknown functions and broken templates are errors.
  for (const char* tmpl : {"{{.missing}}", "{{.name.x}}", "{{len .n .n}}", "{{.name | nosuch}}",
                           "{{if .flag}}", "{{end}}", "{{.name", "{{range .name}}{{end}}", "{{",
                           "{{   ", "{{/*", "{{- ", "{{ \"open }}", "{{else}}", "{{}}"}) {
    Value input = Value::Object({{Value::Str("t"), Value::Str(tmpl)}, {Value::Str("v"), vars}});
    // Run without strict, so a template that does not parse, such as one with an open action, and
    // one that fails while running, such as a range over a string, both come out undefined.
    EXPECT_FALSE(Eval("x := strings.render_template(input.t, input.v)", input).IsDefined()) << tmpl;
  }
}

// Covers what rule and chain return for rules with and without a block, using two modules whose
// packages are parent and child. The modules are compiled together so that a block of scope
// subpackages in acme can reach rules in acme.checks.
TEST(Metadata, RuleAndChain) {
  auto a = ParseModule("a.rego", R"(# METADATA
# title: The policies
# scope: subpackages
package acme

x := 1
)");
  // No block here states its scope: the one before the package line is expected to come out as
  // "package" and the one before allow as "rule". The block of allow does not carry over to chain
  // and plain, which follow it.
  auto b = ParseModule("b.rego", R"(# METADATA
# title: Checks
package acme.checks

# METADATA
# title: Allow
# custom:
#   severity: high
allow := rego.metadata.rule()

chain := rego.metadata.chain()

plain := rego.metadata.rule()
)");
  ASSERT_TRUE(a && b);
  auto p = Policy::Compile({*a, *b});
  ASSERT_TRUE(p) << p.error().Message();
  // Like Eval, but against the compiled policy above, so that rules can be queried by path. It
  // returns a Value, so it too uses EXPECT, and the return line checks rows again before reading
  // them.
  auto get = [&](const std::string& q) -> Value {
    auto rows = (*p)->Query("x := " + q, {});
    EXPECT_TRUE(rows && rows->size() == 1) << q;
    return rows && !rows->empty() ? (*rows)[0].bindings.begin()->second : Value();
  };
  EXPECT_EQ(get("data.acme.checks.allow"),
            *ParseJson(R"({"scope": "rule", "title": "Allow", "custom": {"severity": "high"}})"));
  // A rule without a block gives an empty object, not undefined.
  EXPECT_EQ(get("data.acme.checks.plain"), *ParseJson("{}"));
  // The chain runs from the rule outwards, the nearest package first. The rule's entry is there
  // with its path alone because chain has no block of its own.
  EXPECT_EQ(get("data.acme.checks.chain"), *ParseJson(R"([
      {"path": ["acme", "checks", "chain"]},
      {"path": ["acme", "checks"], "annotations": {"scope": "package", "title": "Checks"}},
      {"path": ["acme"], "annotations": {"scope": "subpackages", "title": "The policies"}}])"));
  auto bad = ParseModule("c.rego", "package c\n\ny := rego.metadata.rule(1)\n");
  ASSERT_TRUE(bad);
  // Calling the builtin with an argument is grammatical, so the module parses and it is the
  // compiler that refuses it.
  EXPECT_FALSE(Policy::Compile({*bad}));
}

// Authors and related resources come out in their long form whichever way
// they were written; a block of scope document belongs to every definition
// of its rule, in any module, and sits between the rule and the package in
// the chain.
TEST(Metadata, NormalisedFieldsAndDocumentScope) {
  // The author entries cover a name with an address, a name alone, an address alone and an object;
  // the related resources a plain string and an object. unknown_key must not show up in the
  // result. The second definition of deny has a block of its own, and rule_of_deny has none.
  auto a = ParseModule("a.rego", R"(package acme

# METADATA
# title: Deny
# scope: document
# authors:
# - Jane Doe <jane@example.com>
# - John Roe
# - <ops@example.com>
# - name: Ann
#   email: ann@example.com
# related_resources:
# - https://docs.example.com/deny
# - ref: https://example.com/runbook
#   description: Runbook
# organizations: [Acme]
# entrypoint: true
# unknown_key: dropped
deny contains "a" if input.a

# METADATA
# title: Second definition
deny contains "b" if input.b

rule_of_deny := rego.metadata.rule()
)");
  // This definition of deny adds "c" only if input.c equals the chain it sees, so the test can
  // check the chain from inside a partial set rule by passing in the expected value. The local
  // variable chain is separate from the rule of that name below.
  auto b = ParseModule("b.rego", R"(package acme

deny contains msg if {
	msg := "c"
	chain := rego.metadata.chain()
	input.c == chain
}

chain := rego.metadata.chain()
)");
  ASSERT_TRUE(a && b);
  auto p = Policy::Compile({*a, *b});
  ASSERT_TRUE(p) << p.error().Message();
  auto rows = (*p)->Query("x := data.acme.chain", {});
  ASSERT_TRUE(rows && rows->size() == 1);
  // Package acme has no block, so it gets no entry at all, while the rule being evaluated is
  // listed even without annotations.
  EXPECT_EQ((*rows)[0].bindings.begin()->second, *ParseJson(R"([{"path": ["acme", "chain"]}])"));
  // The chain of the second module's definition of deny, and of the first
  // module's second definition: the document's block, not the rule's own.
  Value doc = *ParseJson(R"({"scope": "document", "title": "Deny", "entrypoint": true,
      "organizations": ["Acme"],
      "authors": [{"name": "Jane Doe", "email": "jane@example.com"}, {"name": "John Roe"},
                  {"email": "ops@example.com"}, {"name": "Ann", "email": "ann@example.com"}],
      "related_resources": [{"ref": "https://docs.example.com/deny"},
                            {"ref": "https://example.com/runbook", "description": "Runbook"}]})");
  EvalOptions o;
  // The expected chain has two entries with the same path: first the definition itself, which has
  // no block in the second module, then the document block written in the first module. Both use
  // the rule's path, as the document scope is about the rule and not the package.
  o.input = Value::Object(
      {{Value::Str("c"),
        Value::Array({Value::Object({{Value::Str("path"), *ParseJson(R"(["acme", "deny"])")}}),
                      Value::Object({{Value::Str("path"), *ParseJson(R"(["acme", "deny"])")},
                                     {Value::Str("annotations"), doc}})})}});
  rows = (*p)->Query("x := data.acme.deny", o);
  ASSERT_TRUE(rows && rows->size() == 1);
  // Membership of "c" is the whole check: the equality inside the rule held. input.a and input.b
  // are not set, so the other definitions add nothing.
  EXPECT_TRUE((*rows)[0].bindings.begin()->second.SetContains(Value::Str("c")));
  // rego.metadata.rule only sees blocks of scope rule.
  rows = (*p)->Query("x := data.acme.rule_of_deny", {});
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ((*rows)[0].bindings.begin()->second, *ParseJson("{}"));
}

// The counterpart with a block directly above the rule: rule() returns it with its scope filled
// in. The author string has no address, so it becomes a name only, with outer spaces dropped and
// inner runs reduced to one space.
TEST(Metadata, RuleOfADefinitionWithItsOwnBlock) {
  auto m = ParseModule("m.rego", R"(package m

# METADATA
# title: Own
# authors: ["  Spaced   Name  "]
x := rego.metadata.rule()
)");
  ASSERT_TRUE(m);
  auto p = Policy::Compile({*m});
  ASSERT_TRUE(p) << p.error().Message();
  auto rows = (*p)->Query("x := data.m.x", {});
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ(
      (*rows)[0].bindings.begin()->second,
      *ParseJson(R"({"scope": "rule", "title": "Own", "authors": [{"name": "Spaced Name"}]})"));
}

TEST(X509, ParseRsaPrivateKey) {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
  // Writes the same key in two unencrypted forms: the traditional one is PKCS#1, headed "RSA
  // PRIVATE KEY", the other PKCS#8, headed "PRIVATE KEY". The lambda captures k by reference and
  // so must not be called once the key is freed.
  auto pem = [&](bool traditional) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (traditional)
      PEM_write_bio_PrivateKey_traditional(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
    else
      PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // BIO_get_mem_data points into the buffer owned by the BIO, so the text is copied before the
    // BIO is freed.
    std::string out(data, size_t(n));
    BIO_free(bio);
    return out;
  };
  Value input = Value::Object({{Value::Str("pkcs1"), Value::Str(pem(true))},
                               {Value::Str("pkcs8"), Value::Str(pem(false))}});
  Value jwk = Eval("x := crypto.x509.parse_rsa_private_key(input.pkcs1)", input, true);
  ASSERT_TRUE(jwk.IsDefined());
  EXPECT_EQ(jwk.Find(Value::Str("kty"))->AsString(), "RSA");
  // "AQAB" is 65537, the bytes 01 00 01, which is the public exponent OpenSSL uses by default.
  EXPECT_EQ(jwk.Find(Value::Str("e"))->AsString(), "AQAB");
  EXPECT_EQ(jwk.Find(Value::Str("n"))->AsString(), Param(k, OSSL_PKEY_PARAM_RSA_N));
  EXPECT_EQ(jwk.Find(Value::Str("d"))->AsString(), Param(k, OSSL_PKEY_PARAM_RSA_D));
  // The primes and the other CRT values are checked for presence only; n and d above are compared
  // with the key itself.
  for (const char* f : {"p", "q", "dp", "dq", "qi"})
    EXPECT_NE(jwk.Find(Value::Str(f)), nullptr) << f;
  // Freed only here because the Param calls above still read the key; what follows works on the
  // texts.
  EVP_PKEY_free(k);
  // Base64 of the PEM text reads the same; the key signs a token its public
  // half verifies.
  EXPECT_EQ(Eval("x := crypto.x509.parse_rsa_private_key(base64.encode(input.pkcs1))", input, true),
            jwk);
  // Only "d" is removed here, so the primes stay in the key given to the verifier, which must
  // accept a key with these extra members.
  EXPECT_TRUE(Eval("x := io.jwt.verify_rs256(io.jwt.encode_sign({\"alg\": \"RS256\"}, {}, "
                   "crypto.x509.parse_rsa_private_key(input.pkcs1)), json.marshal(object.remove("
                   "crypto.x509.parse_rsa_private_key(input.pkcs1), [\"d\"])))",
                   input, true)
                  .IsTrue());
  // The refused inputs are the same key in PKCS#8 form, text that is no PEM at all, and a PEM
  // block with the right label whose contents are not a key.
  for (const char* q : {"x := crypto.x509.parse_rsa_private_key(input.pkcs8)",
                        "x := crypto.x509.parse_rsa_private_key(\"not a key\")",
                        "x := crypto.x509.parse_rsa_private_key(\"-----BEGIN RSA PRIVATE "
                        "KEY-----\\nAAAA\\n-----END RSA PRIVATE KEY-----\")"})
    EXPECT_FALSE(Eval(q, input).IsDefined()) << q;
}

TEST(Jwt, SignAndVerifyEachFamily) {
  // The second EC key exists only for its PEM text: it is on the same curve, so a token checked
  // against it fails on the signature and not on the type of key.
  auto [rsa, rsa_pem] = RsaKey();
  auto [ec, ec_pem] = EcKey();
  auto [other, other_pem] = EcKey();
  Value input = Value::Object({
      {Value::Str("rsa"), rsa},
      {Value::Str("rsa_pem"), Value::Str(rsa_pem)},
      {Value::Str("ec"), ec},
      {Value::Str("ec_pem"), Value::Str(ec_pem)},
      {Value::Str("other_pem"), Value::Str(other_pem)},
      {Value::Str("oct"),
       Value::Object({{Value::Str("kty"), Value::Str("oct")},
                      {Value::Str("k"), Value::Str(Base64UrlEncode("secret"))}})},
  });
  // Besides plain round trips, the cases fix when a verdict is false and not an error: a PS256
  // token given to verify_rs256 with the right key, an "exp" of 1, long past, against 4102444800
  // in the year 2100, an "aud" in the token with none in the constraints, and a required "alg"
  // that differs from the token's. An "aud" list passes if one entry matches. The symmetric key
  // holds its secret in base64url, while the verifying calls take the plain text.
  struct Case {
    const char* query;
    bool want;
  } kCases[] = {
      {R"(x := io.jwt.verify_hs256(io.jwt.encode_sign({"alg": "HS256"}, {"sub": "a"}, input.oct), "secret"))",
       true},
      {R"(x := io.jwt.verify_hs256(io.jwt.encode_sign({"alg": "HS256"}, {"sub": "a"}, input.oct), "other"))",
       false},
      {R"(x := io.jwt.verify_rs256(io.jwt.encode_sign({"alg": "RS256"}, {"sub": "a"}, input.rsa), input.rsa_pem))",
       true},
      {R"(x := io.jwt.verify_ps384(io.jwt.encode_sign({"alg": "PS384"}, {"sub": "a"}, input.rsa), input.rsa_pem))",
       true},
      {R"(x := io.jwt.verify_rs256(io.jwt.encode_sign({"alg": "PS256"}, {"sub": "a"}, input.rsa), input.rsa_pem))",
       false},
      {R"(x := io.jwt.verify_es256(io.jwt.encode_sign({"alg": "ES256"}, {"sub": "a"}, input.ec), input.ec_pem))",
       true},
      {R"(x := io.jwt.verify_es256(io.jwt.encode_sign({"alg": "ES256"}, {"sub": "a"}, input.ec), input.other_pem))",
       false},
      {R"(x := io.jwt.verify_es256(io.jwt.encode_sign({"alg": "ES256"}, {"sub": "a"}, input.ec), json.marshal(object.remove(input.ec, ["d"]))))",
       true},
      {R"(x := io.jwt.decode_verify(io.jwt.encode_sign({"alg": "ES256"}, {"iss": "me", "exp": 4102444800}, input.ec), {"cert": input.ec_pem, "iss": "me"})[0])",
       true},
      {R"(x := io.jwt.decode_verify(io.jwt.encode_sign({"alg": "ES256"}, {"iss": "me", "exp": 1}, input.ec), {"cert": input.ec_pem})[0])",
       false},
      {R"(x := io.jwt.decode_verify(io.jwt.encode_sign({"alg": "HS256"}, {"aud": ["a", "b"]}, input.oct), {"secret": "secret", "aud": "b"})[0])",
       true},
      {R"(x := io.jwt.decode_verify(io.jwt.encode_sign({"alg": "HS256"}, {"aud": "a"}, input.oct), {"secret": "secret"})[0])",
       false},
      {R"(x := io.jwt.decode_verify(io.jwt.encode_sign({"alg": "HS256"}, {}, input.oct), {"secret": "secret", "alg": "HS512"})[0])",
       false},
      {R"(x := io.jwt.decode(io.jwt.encode_sign({"alg": "HS256"}, {"n": 1}, input.oct))[1].n == 1)",
       true},
  };
  for (const auto& c : kCases) {
    // Strict again, so that a wanted false is a verdict of the builtin and not a swallowed error.
    Value v = Eval(c.query, input, true);
    ASSERT_TRUE(v.IsDefined()) << c.query;
    EXPECT_EQ(v.IsTrue(), c.want) << c.query << " gave " << v.ToString();
  }
}

TEST(Jwt, HostileTokensAreErrors) {
  // The texts have one, two or four parts where a token has three, or a part that cannot be read
  // as base64url or as JSON.
  const char* kBad[] = {"x", "a.b", "!!!.e30.", "e30.!!!.", "bm90IGpzb24.e30.", "e30.e30.e30.e30"};
  for (const char* jwt : kBad) {
    Value input = Value::Object({{Value::Str("t"), Value::Str(jwt)}});
    auto m = ParseModule("t.rego", "package t\n");
    auto p = Policy::Compile({*m});
    EvalOptions o;
    o.input = input;
    o.strict_builtin_errors = true;
    // Queried directly with strict errors, as Eval would report the wanted failure as a failed
    // test. The second query below expects the same of a certificate whose body is no certificate:
    // an error, not a verdict of false.
    auto rows = (*p)->Query("x := io.jwt.decode(input.t)", o);
    EXPECT_FALSE(rows) << jwt;
    auto garbage = (*p)->Query(
        "x := io.jwt.verify_rs256(\"e30.e30.e30\", \"-----BEGIN CERTIFICATE-----\\nAAAA\\n-----END "
        "CERTIFICATE-----\")",
        o);
    EXPECT_FALSE(garbage);
  }
  // The other extreme: a well-formed token whose header holds a string of 1 << 20 = 1048576
  // characters must decode in full, which the size check below confirms.
  std::string huge = Base64UrlEncode("{\"a\":\"" + std::string(1 << 20, 'x') + "\"}") + ".e30.";
  Value input = Value::Object({{Value::Str("t"), Value::Str(huge)}});
  Value v = Eval("x := io.jwt.decode(input.t)[0].a", input);
  ASSERT_TRUE(v.IsDefined());
  EXPECT_EQ(v.AsString().size(), size_t(1) << 20);
  // A constraint the builtin does not know leaves the result undefined and is not ignored, so a
  // misspelt name cannot quietly weaken a check.
  EXPECT_TRUE(Eval(R"(x := io.jwt.decode_verify("e30.e30.", {"secret": "s", "bogus": 1}))", input)
                  .IsDefined() == false);
}

TEST(Builtins, Table) {
  // Case mapping goes character by character: ß stays as it is in upper case, and a final Σ
  // becomes σ, not ς. In globs * stops at a delimiter, ** crosses it, and with null as delimiters
  // * crosses dots too. A broken pattern, such as a reversed range or an open brace, gives
  // undefined and not false. count counts characters: the last string has 3 characters but 6 bytes
  // in UTF-8.
  struct Case {
    const char* query;
    const char* want;  // Rego text of x; "" for undefined
  } kCases[] = {
      {R"(x := lower("ÀÉÎ Straße ΣΑΣ"))", R"("àéî straße σασ")"},
      {R"(x := upper("àéî straße σας"))", R"("ÀÉÎ STRAßE ΣΑΣ")"},
      {R"(x := upper("abc"))", R"("ABC")"},
      {R"(x := glob.match("*.example.com", ["."], "api.example.com"))", "true"},
      {R"(x := glob.match("*.example.com", ["."], "a.b.example.com"))", "false"},
      {R"(x := glob.match("**.example.com", ["."], "a.b.example.com"))", "true"},
      {R"(x := glob.match("*.example.com", null, "a.b.example.com"))", "true"},
      {R"(x := glob.match("{api,www}.[a-c]?", [], "www.bz"))", "true"},
      {R"(x := glob.match("[!a-c]", [], "b"))", "false"},
      {R"(x := glob.match("a[\\]]b", [], "a]b"))", "true"},
      {R"(x := glob.match("[z-a]", [], "b"))", ""},
      {R"(x := glob.match("{a,b", [], "a"))", ""},
      {R"(x := regex.globs_match("a.*b", "a[0-9]+b"))", "true"},
      {R"(x := regex.globs_match("a+", "b*"))", "false"},
      {R"(x := regex.globs_match("a?b", "b"))", "true"},
      {R"(x := uuid.parse("{38074DA4-0B00-388D-9C3C-362DE965547A}").version)", "3"},
      {R"(x := uuid.parse("urn:uuid:00000000-0000-1000-8000-000000000000").macvariables)",
       R"("global:unicast")"},
      {R"(x := uuid.parse("not-a-uuid"))", ""},
      {R"(x := uri.parse("https://u:p@h.example:8443/a%20b?q=1#frag"))",
       R"({"fragment": "frag", "hostname": "h.example", "password": "p", "path": "/a b", "port": "8443", "raw_path": "/a%20b", "raw_query": "q=1", "scheme": "https", "username": "u"})"},
      {R"(x := uri.is_valid("http://h:port/"))", "false"},
      {R"(x := uri.is_valid("/relative/path"))", "true"},
      {R"(x := uri.is_valid("a:b:c/%zz"))", "true"},
      {R"(x := graph.reachable({"a": ["b"], "b": {"c"}, "c": []}, ["a"]))", R"({"a", "b", "c"})"},
      {R"(x := graph.reachable_paths({"a": ["b", "c"], "b": ["a"], "c": []}, {"a"}))",
       R"({["a", "b"], ["a", "c"]})"},
      {R"(x := crypto.hmac.equal("abc", "abc"))", "true"},
      {R"(x := crypto.hmac.equal("abc", "abd"))", "false"},
      {R"(x := count("aé世"))", "3"},
  };
  for (const auto& c : kCases) {
    Value v = Eval(c.query, Value::Object({}));
    // The comparison is on the exact text, so the expected values need the spacing of ToString and
    // its order of object keys and set members.
    EXPECT_EQ(v.IsDefined() ? v.ToString() : "", c.want) << c.query;
  }
}

// Results and texts as the reference gives them, across drafts; cyclic and
// remote references stay bounded and nothing is fetched.
TEST(Builtins, JsonSchema) {
  // Some pairs of cases turn on the draft: under draft-04 exclusiveMaximum is a flag that makes
  // "maximum": 5 refuse 5, while under draft-06 exclusiveMinimum is a number of its own. For a
  // failed anyOf the list has the summary and then the errors of one branch only. Errors are
  // compared in order, so the order in which the validator walks the keywords is part of what is
  // tested.
  struct Case {
    // The js delimiter is needed because texts such as (anyOf) followed by a quote would end a
    // plain raw string early.
    const char* query;
    const char* want;  // Rego text of x; "" for undefined
  } kCases[] = {
      {R"js(x := json.match_schema({"a": "x"}, {"properties": {"a": {"type": "integer"}}}))js",
       R"js([false, [{"desc": "Invalid type. Expected: integer, given: string", "error": "a: Invalid type. Expected: integer, given: string", "field": "a", "type": "invalid_type"}]])js"},
      {R"js(x := json.match_schema(`[]`, {"$schema": "http://json-schema.org/draft-07/schema#", "minItems": 1}))js",
       R"js([false, [{"desc": "Array must have at least 1 items", "error": "(Root): Array must have at least 1 items", "field": "(Root)", "type": "array_min_items"}]])js"},
      {R"js(x := json.match_schema(`{"a": 1.0}`, `{"required": ["a"], "properties": {"a": {"type": "integer"}}}`))js",
       "[true, []]"},
      {R"js(x := [e.error | some e in json.match_schema({"b": 1, "c": "z", "d": 1}, {"$schema": "https://json-schema.org/draft/2020-12/schema", "required": ["a"], "properties": {"b": {"maximum": 0}, "c": {"enum": ["x", "y"]}}, "additionalProperties": false})[1]])js",
       R"js(["(Root): a is required", "b: Must be less than or equal to 0", "c: c must be one of the following: \"x\", \"y\"", "(Root): Additional property d is not allowed"])js"},
      {R"js(x := [e.type | some e in json.match_schema(`[5]`, {"$schema": "http://json-schema.org/draft-04/schema#", "items": {"maximum": 5, "exclusiveMaximum": true}})[1]])js",
       R"js(["number_lt"])js"},
      {R"js(x := [e.type | some e in json.match_schema(`[5]`, {"$schema": "http://json-schema.org/draft-06/schema#", "items": {"exclusiveMinimum": 5}})[1]])js",
       R"js(["number_gt"])js"},
      {R"js(x := [e.type | some e in json.match_schema(`[5]`, {"$schema": "https://json-schema.org/draft/2019-09/schema", "items": {"multipleOf": 2}})[1]])js",
       R"js(["multiple_of"])js"},
      {R"js(x := [e.error | some e in json.match_schema(`["s"]`, {"items": {"anyOf": [{"type": "integer"}, {"type": "string", "minLength": 2}]}})[1]])js",
       R"js(["0: Must validate at least one schema (anyOf)", "0: String length must be greater than or equal to 2"])js"},
      // The branch whose type fits is the closer one, though it fails more.
      {R"js(x := [e.error | some e in json.match_schema(`[{"value": 0, "expires_on": 1}]`, {"items": {"anyOf": [{"type": "object", "properties": {"value": {"type": "string"}, "expires_on": {"type": "string"}}}, {"type": "string"}]}})[1]])js",
       R"js(["0: Must validate at least one schema (anyOf)", "0.value: Invalid type. Expected: string, given: integer", "0.expires_on: Invalid type. Expected: string, given: integer"])js"},
      // A schema that names itself with "$id".
      {R"js(x := [e.error | some e in json.match_schema({"a": "x"}, {"$schema": "https://json-schema.org/draft/2019-09/schema", "$id": "http://example.com/s.json", "properties": {"a": {"type": "array"}}})[1]])js",
       R"js(["a: Invalid type. Expected: array, given: string"])js"},
      // Among branches alike, the first.
      {R"js(x := [e.error | some e in json.match_schema(`[["spam"]]`, {"items": {"anyOf": [{"type": "object"}, {"type": "string"}]}})[1]])js",
       R"js(["0: Must validate at least one schema (anyOf)", "0: Invalid type. Expected: object, given: array"])js"},
      {R"js(x := [e.error | some e in json.match_schema(`[{"k": 1}]`, {"items": {"allOf": [{"required": ["z"]}], "if": {"required": ["k"]}, "then": {"properties": {"k": {"type": "string"}}}}})[1]])js",
       R"js(["0: Must validate all the schemas (allOf)", "0: z is required", "0: Must validate \"then\" as \"if\" was valid", "0.k: Invalid type. Expected: string, given: integer"])js"},
      {R"js(x := [e.desc | some e in json.match_schema({"a": [1, 1], "c": {"x": 1}}, {"properties": {"a": {"uniqueItems": true}, "c": {"propertyNames": {"pattern": "^a"}}}, "dependencies": {"a": ["z"]}})[1]])js",
       R"js(["Has a dependency on z", "array items[0,1] must be unique", "Property name of \"x\" does not match"])js"},
      {R"js(x := json.match_schema(`[1]`, {"$ref": "#"})[0])js", "false"},
      {R"js(x := json.match_schema(`[1]`, {"definitions": {"a": {"$ref": "#/definitions/b"}, "b": {"$ref": "#/definitions/a"}}, "$ref": "#/definitions/a"})[0])js",
       "false"},
      {R"js(x := json.match_schema(1, {}))js", ""},
      {R"js(x := json.match_schema({}, {"$ref": "http://127.0.0.1:9/s.json"}))js", ""},
      {R"js(x := json.verify_schema({"type": "string"}))js", "[true, null]"},
      {R"js(x := json.verify_schema("{"))js", R"js([false, "jsonschema: invalid JSON string"])js"},
      {R"js(x := json.verify_schema({"type": "nosuch"})[0])js", "false"},
      {R"js(x := [e.error | some e in json.match_schema({"propertyNames": 1}, {"properties": {"propertyNames": {"type": "string"}}})[1]])js",
       R"js(["propertyNames: Invalid type. Expected: string, given: integer"])js"},
      {R"js(x := json.verify_schema({"$ref": "http://127.0.0.1:9/s.json"})[0])js", "false"},
      // Only a string or an object is a schema or a document: an array is
      // given as its JSON text.
      {R"js(x := [json.verify_schema(["something"]), json.verify_schema(1)])js",
       R"js([[false, "jsonschema: wrong type, expected string or object"], [false, "jsonschema: wrong type, expected string or object"]])js"},
      {R"js(x := json.match_schema([1], {"type": "array"}))js", ""},
      {R"js(x := json.match_schema({}, [{"type": "object"}]))js", ""},
      {R"js(x := [e.error | some e in json.match_schema(json.marshal([{"a": "b"}]), {"$schema": "https://json-schema.org/draft/2020-12/schema", "type": "array", "items": {"properties": {"a": {"type": "number"}}}})[1]])js",
       R"js(["0.a: Invalid type. Expected: number, given: string"])js"},
      {R"js(x := [e.error | some e in json.match_schema(json.marshal(1), {"type": "array"})[1]])js",
       R"js(["(Root): Invalid type. Expected: array, given: integer"])js"},
  };
  for (const auto& c : kCases) {
    // Evaluated without strict because several cases want an error. The two builtins differ here:
    // match_schema is undefined for an unusable schema or document, while verify_schema returns
    // false with a message.
    Value v = Eval(c.query, Value::Object({}));
    EXPECT_EQ(v.IsDefined() ? v.ToString() : "", c.want) << c.query;
  }
  // A document nested deeper than the validator reads is refused, not recursed into.
  std::string deep(5000, '[');
  // The result is 5000 opening and 5000 closing brackets: valid JSON, so it is the depth and not
  // the syntax that has it refused.
  deep += std::string(5000, ']');
  Value v = Eval("x := json.match_schema(input.d, {})",
                 Value::Object({{Value::Str("d"), Value::Str(deep)}}));
  EXPECT_FALSE(v.IsDefined());
  std::string deep_schema;
  // Each turn opens one more level of "items", and the 1500 braces added below close them around
  // an innermost {}, which makes 1501 nested objects against a limit of 1000.
  for (int i = 0; i < 1500; ++i) deep_schema += R"({"items":)";
  deep_schema += "{}" + std::string(1500, '}');
  v = Eval("x := json.verify_schema(input.s)",
           Value::Object({{Value::Str("s"), Value::Str(deep_schema)}}));
  // verify_schema reports the depth as its verdict, so here the exact message can be checked,
  // unlike for match_schema above.
  EXPECT_EQ(v.ToString(),
            R"([false, "jsonschema: JSON document exceeds the maximum nesting depth of 1000"])");
}

TEST(Builtins, GlobWithThousandsOfStarsIsFast) {
  std::string pattern;
  // The pattern asks for 5000 letters a, but the text below has only 3000 and then a b, so there
  // is no match. A matcher that tried every way of sharing out the letters among the stars would
  // practically never finish.
  for (int i = 0; i < 5000; ++i) pattern += "*a";
  Value input = Value::Object({{Value::Str("p"), Value::Str(pattern)},
                               {Value::Str("s"), Value::Str(std::string(3000, 'a') + "b")}});
  // A steady clock, so a change of the system time during the test cannot distort the measurement.
  auto start = std::chrono::steady_clock::now();
  Value v = Eval("x := glob.match(input.p, [], input.s)", input);
  // Only that there is a result is checked, not which one: a matcher that gave up with an error
  // would fail here, even if it was quick.
  EXPECT_TRUE(v.IsDefined());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace rego
