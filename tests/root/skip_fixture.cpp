// Cases that skip as a root test's do without root, for skip_pattern.sh: each
// suite is one way a run can end after gtest's list of skipped cases.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

// What a sanitizer's leak check prints at exit, after gtest's summary, and
// the status it exits with.
void report_leak() {
  std::fflush(stdout);
  std::fputs("\n=================================================================\n"
             "==4242==ERROR: LeakSanitizer: detected memory leaks\n\n"
             "Direct leak of 16 byte(s) in 1 object(s) allocated from:\n"
             "    #0 0x4d2f1d in operator new(unsigned long)\n\n"
             "SUMMARY: AddressSanitizer: 16 byte(s) leaked in 1 allocation(s).\n",
             stderr);
  std::fflush(stderr);
  std::_Exit(23);
}

}  // namespace

TEST(SkipsAlone, First) { GTEST_SKIP() << "needs root"; }
TEST(SkipsAlone, Second) { GTEST_SKIP() << "needs root"; }

TEST(SkipsThenLeaks, Only) {
  std::atexit(report_leak);
  GTEST_SKIP() << "needs root";
}

TEST(SkipsAndFails, Skips) { GTEST_SKIP() << "needs root"; }
TEST(SkipsAndFails, Fails) { ADD_FAILURE() << "fails before it looks for root"; }

TEST(SkipsAndPasses, Skips) { GTEST_SKIP() << "needs root"; }
TEST(SkipsAndPasses, Passes) { SUCCEED(); }
