/*
 * Tests the steps a finish action performs: running a shell command, playing a sound and taking a
 * power action, each configured by a SystemFinishConfig. A recording output keeps every status
 * text and report line in order, so each test checks what would be shown. NoOtherRunsKnown is
 * passed as the other-runs source. The tests cover waiting for a command to end, failing to start,
 * passing the sound file as one argument without a shell, and dry-run reporting of the power
 * command.
 */
#include "notify/system_finish_steps.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace trx {
namespace {

// Keeps status texts and report lines in separate vectors, in call order.
class RecordingOutput : public FinishActionOutput {
 public:
  void ShowStatus(std::string_view text) override { statuses.emplace_back(text); }
  void Report(std::string_view line) override { reports.emplace_back(line); }
  std::vector<std::string> statuses;
  std::vector<std::string> reports;
};

TEST(SystemFinishSteps, WaitedCommandHasEndedWhenTheStepReturns) {
  test::TempDir dir;
  RecordingOutput output;
  NoOtherRunsKnown others;
  SystemFinishSteps steps(SystemFinishConfig{}, &output, &others);
  // The marker comes after a pause, so a step that did not wait would return before it.
  const std::string marker = dir.Sub("done");
  // `true` asks the step to wait. The status is set while waiting and then cleared with an empty
  // text.
  EXPECT_TRUE(steps.RunCommand("sleep 0.2 && : > \"" + marker + "\"", true));
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);
  EXPECT_EQ(output.statuses, (std::vector<std::string>{"Wait for finish action...", ""}));
}

// A missing shell or player still returns true in both waiting modes, and nothing is shown or
// reported, not even the wait status.
TEST(SystemFinishSteps, CommandThatCannotStartChangesNothing) {
  RecordingOutput output;
  NoOtherRunsKnown others;
  SystemFinishConfig config;
  config.shell = "/nonexistent/sh";
  SystemFinishSteps steps(config, &output, &others);
  // The next step still runs: nothing tells the handler to stop.
  EXPECT_TRUE(steps.RunCommand("true", true));
  EXPECT_TRUE(steps.RunCommand("true", false));
  config.soundCmd = "/nonexistent/player";
  SystemFinishSteps sound(config, &output, &others);
  EXPECT_TRUE(sound.PlaySound("x.wav", true));
  EXPECT_TRUE(output.statuses.empty());
  EXPECT_TRUE(output.reports.empty());
}

TEST(SystemFinishSteps, SoundPlayerGetsTheFileAsItsOneArgument) {
  test::TempDir dir;
  RecordingOutput output;
  NoOtherRunsKnown others;
  SystemFinishConfig config;
  // No shell between: a file name with blanks and shell characters arrives as it is.
  const std::string player = dir.Sub("player");
  FILE* script = fopen(player.c_str(), "w");
  ASSERT_NE(script, nullptr);
  // In fprintf, %% becomes %, so the script writes its argument count and first argument,
  // separated by '|', to the args file.
  fprintf(script, "#!/bin/sh\nprintf '%%s|%%s' \"$#\" \"$1\" > \"%s\"\n", dir.Sub("args").c_str());
  fclose(script);
  ASSERT_EQ(chmod(player.c_str(), 0755), 0);
  config.soundCmd = player;
  SystemFinishSteps steps(config, &output, &others);
  EXPECT_TRUE(steps.PlaySound("my $(song); x.wav", true));
  FILE* args = fopen(dir.Sub("args").c_str(), "r");
  ASSERT_NE(args, nullptr);
  char text[128] = {};
  // The zeroed buffer, read at most size - 1 bytes, stays NUL-terminated for EXPECT_STREQ.
  fread(text, 1, sizeof text - 1, args);
  fclose(args);
  // "1|" shows a single argument that was neither split nor expanded.
  EXPECT_STREQ(text, "1|my $(song); x.wav");
}

TEST(SystemFinishSteps, DryRunReportsThePowerCommandInsteadOfRunningIt) {
  RecordingOutput output;
  NoOtherRunsKnown others;
  SystemFinishConfig config;
  config.powerDryRun = true;
  SystemFinishSteps steps(config, &output, &others);
  // With dry run, each call reports the space-joined command, with force adding the inhibitor
  // option, and runs nothing.
  steps.PowerAction(PowerKind::kShutdown, true);
  steps.PowerAction(PowerKind::kStandby, false);
  EXPECT_EQ(output.reports, (std::vector<std::string>{
                                "power action (dry run): systemctl poweroff --check-inhibitors=no",
                                "power action (dry run): systemctl suspend"}));
}

}  // namespace
}  // namespace trx
