#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct Marker {
  int code;
};

const Error kSentinel = Error::New("sentinel");

TEST(Error, WrapKeepsTextAndIdentity) {
  Error e = Wrap("reading file", kSentinel);
  Error outer = Wrap("loading", e);
  EXPECT_EQ(outer.Message(), "loading: reading file: sentinel");
  EXPECT_TRUE(Is(outer, kSentinel));
  EXPECT_FALSE(Is(outer, Error::New("sentinel")));
}

TEST(Error, PayloadsFoundThroughWrappingAndJoin) {
  Error tagged = Error::Tag(Marker{4}, Error::New("gate"));
  EXPECT_EQ(tagged.Message(), "gate");
  Error joined = Error::Join({Error::New("a"), Wrap("b", tagged)}, "; ");
  EXPECT_EQ(joined.Message(), "a; b: gate");
  ASSERT_NE(As<Marker>(Wrap("x", joined)), nullptr);
  EXPECT_EQ(As<Marker>(Wrap("x", joined))->code, 4);
  EXPECT_EQ(As<int>(joined), nullptr);
}

Result<int> Half(int v) {
  if (v % 2) return Failf("odd value {}", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  int h = TRY_WRAP("halving", Half(v));
  return TRY(Half(h));
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().Message(), "odd value 3");
  EXPECT_EQ(Quarter(5).error().Message(), "halving: odd value 5");
  Error w = Wrapf(kSentinel, "getting {}: {}", "x");
  EXPECT_EQ(w.Message(), "getting x: sentinel");
  EXPECT_TRUE(Is(w, kSentinel));
}

}  // namespace
}  // namespace base
