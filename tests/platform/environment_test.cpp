// The environment setter: what it sets is what std::getenv, the platform's own
// reader and a child process see, non-ASCII text included.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/environment.h"
#include "platform/process.h"
#include "support.h"

namespace arvendo {
namespace {

using testing_support::child_args;

TEST(Environment, SetValueIsSeenByGetenvReaderAndChild) {
  const std::string name = "ARVENDO_ENVIRONMENT_TEST";
  const std::string value = "C:\\Usu\xC3\xA1rios\\Jo\xC3\xA3o";  // "C:\Usuários\João"
  set_environment(name, "ascii value");
  ASSERT_NE(std::getenv(name.c_str()), nullptr);
  EXPECT_STREQ(std::getenv(name.c_str()), "ascii value");
  ProcessResult child = run_and_capture(child_args({"env", name}));
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_EQ(child.output, "ascii value");

  set_environment(name, value);
  EXPECT_EQ(environment_variable(name), value);

  unset_environment(name);
  EXPECT_EQ(environment_variable(name), std::nullopt);
  EXPECT_EQ(std::getenv(name.c_str()), nullptr);
  EXPECT_EQ(run_and_capture(child_args({"env", name})).exit_code, 3);
}

TEST(Environment, BadNamesAreRefused) {
  EXPECT_ANY_THROW(set_environment("", "x"));
  EXPECT_ANY_THROW(set_environment("A=B", "x"));
}

}  // namespace
}  // namespace arvendo
