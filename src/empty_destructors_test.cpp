// The exit-handler filter of the executable, linked here the same way
// (--wrap=__cxa_atexit): only functions that are a lone return are dropped.
#include "empty_destructors.h"

#include <gtest/gtest.h>

extern "C" {
int __cxa_atexit(void (*fn)(void*), void* arg, void* dso);
void __cxa_finalize(void* dso);
void qb_test_ret(void*);
void qb_test_endbr_ret(void*);
void qb_test_endbr_xor_ret(void*);
void qb_test_leading_nop_ret(void*);
}

#if defined(__x86_64__)
asm(R"(
  .text
  .globl qb_test_ret
qb_test_ret:
  ret
  .globl qb_test_endbr_ret
qb_test_endbr_ret:
  endbr64
  ret
  .globl qb_test_endbr_xor_ret
qb_test_endbr_xor_ret:
  endbr64
  xorl %eax, %eax
  ret
  .globl qb_test_leading_nop_ret
qb_test_leading_nop_ret:
  nop
  ret
)");
#endif

namespace {

void Count(void* counter) { ++*static_cast<int*>(counter); }

#if defined(__x86_64__)
TEST(EmptyDestructors, OnlyALoneReturnDoesNothing) {
  struct Case {
    const char* name;
    void (*fn)(void*);
    int want;
  } cases[] = {
      {"ret", qb_test_ret, 1},
      {"endbr64; ret", qb_test_endbr_ret, 1},
      {"endbr64; xor; ret", qb_test_endbr_xor_ret, 0},
      {"nop; ret", qb_test_leading_nop_ret, 0},
      {"a function with work", Count, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(qb_destructor_does_nothing(c.fn), c.want) << c.name;
}
#endif

TEST(EmptyDestructors, OthersStillRunAtExit) {
  int handle = 0;  // a module of the test's own: finalising it runs only what is registered here
  int count = 0;
  ASSERT_EQ(__cxa_atexit(Count, &count, &handle), 0);
  __cxa_finalize(&handle);
  EXPECT_EQ(count, 1);
}

}  // namespace
