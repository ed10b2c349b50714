// The main of the Windows crypto suite. Under Wine the process sometimes dies of SIGSEGV in
// Wine's own code while it ends, after every test has passed and with no Windows exception
// raised (seen about once in six runs, only with the tests that draw random bytes and run
// Argon2id). The suite's result is the tests' own: the process ends here with it, without the
// library teardown in which Wine crashes.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(rc));
  return rc;
}
