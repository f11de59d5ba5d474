/*
 * Runs argument lists through answer_command_line and checks which get an answer. An answer
 * carries a status and a text to print; an empty result means that start-up goes on with the
 * arguments. The lists are given without the program's name.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include "app/config.h"

namespace {

TEST(CommandLine, VersionAndHelpAreAnsweredEverythingElseIsLeftToStartUp) {
  const std::string version = std::string("pellix-studio ") + app::kVersion + "\n";
  struct Case {
    std::vector<std::string> args;
    // Only the beginning is compared, so the help text can grow without a change here.
    std::optional<std::string> starts_with;  // nullopt: no answer
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"--version"}, version},
      {{"--help"}, "Usage: pellix-studio [--version | --help]\n"},
      // The first of the two wins, wherever it stands.
      {{"studio.pellix.app", "--version", "--help"}, version},
      {{"--help", "--version"}, "Usage: "},
      // Near misses are ordinary arguments, handed to the running program.
      {{"-version"}, std::nullopt},
      {{"--Version"}, std::nullopt},
      {{"--version=1"}, std::nullopt},
      {{"-h"}, std::nullopt},
      {{"version"}, std::nullopt},
      // After "--" nothing is an option.
      {{"--", "--version"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto answer = app::answer_command_line(c.args);
    const std::string shown = testing::PrintToString(c.args);
    if (!c.starts_with) {
      EXPECT_FALSE(answer) << shown;
      continue;
    }
    // Stops the test on a missing answer, because the lines below dereference it.
    ASSERT_TRUE(answer) << shown;
    EXPECT_EQ(answer->status, 0) << shown;
    EXPECT_TRUE(answer->text.starts_with(*c.starts_with)) << shown << " gave " << answer->text;
    EXPECT_TRUE(answer->text.ends_with("\n")) << shown;
  }
  // The table would accept extra text after the version; this comparison holds the answer to that
  // single line.
  EXPECT_EQ(app::answer_command_line({"--version"})->text, version);
}

TEST(CommandLine, HelpNamesBothOptions) {
  const std::string help = app::answer_command_line({"--help"})->text;
  EXPECT_NE(help.find("--version"), std::string::npos);
  EXPECT_NE(help.find("--help"), std::string::npos);
}

}  // namespace
