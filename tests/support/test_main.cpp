// The main of every test program. SIGPIPE is ignored before any test runs: a
// test's client (an SSL write in particular, which no send flag protects)
// that writes to a server that already closed must see a failed write, never
// die of the signal.
#include <gtest/gtest.h>

#include "platform/process.h"

int main(int argc, char** argv) {
  arvendo::ignore_broken_pipes();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
