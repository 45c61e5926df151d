// What a plain cmake of the tree does on a machine with only what the module and zuvhost need,
// as script/bootstrap demo leaves it: it configures the module and zuvhost, and says in one
// line that the suite is left out because GoogleTest is missing.

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/shell_run.h"
#include "support/temp_folder.h"

namespace {

using zuvtest::runShell;
using zuvtest::ShellRun;

// The lines of a text that hold a word.
std::string linesHolding(const std::string& text, const std::string& word) {
  std::istringstream lines(text);
  std::string found;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(word) != std::string::npos) found += line + "\n";
  }
  return found;
}

TEST(PlainBuildTest, WithoutGoogleTestBuildsTheModuleAndZuvhostAndSaysWhyTheSuiteIsLeftOut) {
  zuvtest::TempFolder out("zuv-plain");
  ASSERT_TRUE(out.made());
  // CMake finds no GoogleTest, as on a machine that does not have it.
  ShellRun configure = runShell(
      "'" ZUV_CMAKE_COMMAND "' -S '" ZUV_SOURCE_DIR "' -B '" + out.name() +
      "' -G 'Unix Makefiles' -DCMAKE_BUILD_TYPE=Release -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"
      " -DCMAKE_C_COMPILER='" ZUV_C_COMPILER "' -DCMAKE_CXX_COMPILER='" ZUV_CXX_COMPILER "' 2>&1");
  ASSERT_EQ(configure.status, 0) << configure.output;
  EXPECT_EQ(linesHolding(configure.output, "GoogleTest"),
            "ZUV: the test suite is left out because GoogleTest is missing (libgtest-dev builds "
            "it)\n");

  ShellRun targets = runShell("'" ZUV_CMAKE_COMMAND "' --build '" + out.name() + "' --target help");
  ASSERT_EQ(targets.status, 0) << targets.output;
  EXPECT_NE(targets.output.find("... zuv\n"), std::string::npos) << targets.output;
  EXPECT_NE(targets.output.find("... zuvhost\n"), std::string::npos) << targets.output;
  EXPECT_EQ(targets.output.find("zuv_tests"), std::string::npos) << targets.output;
}

}  // namespace
