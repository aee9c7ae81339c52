/*
 * Runs RunFinishAction against RecordingSteps, which logs each step it is asked to take as a word
 * and reports back whether the action should go on. Each test then compares that log with the
 * steps it expects. The cases check which flag bits and whether the run had errors let the sound,
 * the commands, the webhook and the power step run. They also check that a false answer during a
 * waited step ends everything after it, and how SplitFinishCommands cuts the command text.
 */
#include "notify/finish_action.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trx {
namespace {

// Records each step as a word; a wait can be made to end by a stop signal.
class RecordingSteps : public FinishActionSteps {
 public:
  // Returning false stands in for a stop signal during the sound.
  bool PlaySound(const std::string& file, bool waitUntilPlayed) override {
    log.push_back("sound " + file + (waitUntilPlayed ? " wait" : ""));
    return !stopAtSound;
  }
  bool RunCommand(const std::string& command, bool waitForEnd) override {
    log.push_back("cmd " + command + (waitForEnd ? " wait" : ""));
    // Only a waited command can end the action; an unwaited one named in stopAtCommand still
    // returns true.
    return !(waitForEnd && command == stopAtCommand);
  }
  bool SendWebhook(const FinishActionContext&) override {
    log.push_back("webhook");
    return !stopAtWebhook;
  }
  bool PowerCountdown(PowerKind kind, int seconds) override {
    log.push_back("countdown " + std::to_string(static_cast<int>(kind)) + " " +
                  std::to_string(seconds));
    return !cancelCountdown;
  }
  void PowerAction(PowerKind kind, bool force) override {
    log.push_back("power " + std::to_string(static_cast<int>(kind)) + (force ? " force" : ""));
  }

  std::vector<std::string> log;
  bool stopAtSound = false;
  bool stopAtWebhook = false;
  std::string stopAtCommand;
  bool cancelCountdown = false;
};

// cmd "a;b" becomes two commands, and index 4 marks an action as present (-1 means none).
FinishActionContext Context(int flags, bool errors, int shutdownTime = -1) {
  FinishActionContext context;
  context.index = 4;
  context.action.title = "t";
  context.action.sound = "s.wav";
  context.action.cmd = "a;b";
  context.action.flags = flags;
  context.action.shutdown_time = shutdownTime;
  context.hookurl = "http://127.0.0.1/h";
  context.hookpost = "{}";
  context.runHadErrors = errors;
  return context;
}

struct ConditionCase {
  const char* name;
  int flags;
  bool errors;
  int shutdownTime;
  std::vector<std::string> steps;
};

TEST(RunFinishAction, EachStepFollowsItsBitsAndTheRunsErrors) {
  // PowerKind values as recorded: 1 standby, 2 hibernate, 3 shutdown.
  const std::string kDown = "countdown 3 60";
  const std::string kPower = "power 3";
  // Power follows a countdown only when shutdown_time is above 0 and force is off. With 0 it runs
  // at once, and with -1 it does not run at all.
  const ConditionCase cases[] = {
      {"all steps, clean run",
       kFinActWebhook | kFinActShutdown,
       false,
       60,
       {"sound s.wav wait", "cmd a", "cmd b", "webhook", kDown, kPower}},
      {"sound only on errors, clean run", kFinActSoundOnError, false, -1, {"cmd a", "cmd b"}},
      {"sound only on errors, failed run",
       kFinActSoundOnError,
       true,
       -1,
       {"sound s.wav wait", "cmd a", "cmd b"}},
      {"commands only on errors, clean run", kFinActCmdOnError, false, -1, {"sound s.wav wait"}},
      {"commands only on errors, failed run",
       kFinActCmdOnError,
       true,
       -1,
       {"sound s.wav wait", "cmd a", "cmd b"}},
      {"commands only without errors, failed run",
       kFinActCmdOnSuccess,
       true,
       -1,
       {"sound s.wav wait"}},
      {"commands only without errors, clean run",
       kFinActCmdOnSuccess,
       false,
       -1,
       {"sound s.wav wait", "cmd a", "cmd b"}},
      {"webhook only on errors, clean run",
       kFinActWebhook | kFinActWebhookOnError,
       false,
       -1,
       {"sound s.wav wait", "cmd a", "cmd b"}},
      {"webhook only on errors, failed run",
       kFinActWebhook | kFinActWebhookOnError,
       true,
       -1,
       {"sound s.wav wait", "cmd a", "cmd b", "webhook"}},
      {"power skipped on errors, failed run: the rest still runs",
       kFinActShutdown | kFinActPowerSkipOnError | kFinActWebhook,
       true,
       60,
       {"sound s.wav wait", "cmd a", "cmd b", "webhook"}},
      {"power skipped on errors, clean run",
       kFinActShutdown | kFinActPowerSkipOnError,
       false,
       60,
       {"sound s.wav wait", "cmd a", "cmd b", kDown, kPower}},
      {"power on a failed run without the skip bit",
       kFinActShutdown,
       true,
       60,
       {"sound s.wav wait", "cmd a", "cmd b", kDown, kPower}},
      {"power at once without a countdown",
       kFinActShutdown | kFinActForcePower,
       false,
       0,
       {"sound s.wav wait", "cmd a", "cmd b", kPower + " force"}},
      {"no power with shutdown_time -1",
       kFinActShutdown,
       false,
       -1,
       {"sound s.wav wait", "cmd a", "cmd b"}},
      {"standby", kFinActStandby, false, 0, {"sound s.wav wait", "cmd a", "cmd b", "power 1"}},
      {"hibernate", kFinActHibernate, false, 0, {"sound s.wav wait", "cmd a", "cmd b", "power 2"}},
      {"waited commands",
       kFinActWaitCmd,
       false,
       -1,
       {"sound s.wav wait", "cmd a wait", "cmd b wait"}},
  };
  for (const ConditionCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSteps steps;
    // The result is true whenever an action exists, even when no step runs.
    EXPECT_TRUE(RunFinishAction(Context(c.flags, c.errors, c.shutdownTime), &steps));
    EXPECT_EQ(steps.log, c.steps);
  }
}

TEST(RunFinishAction, NothingWithoutAnActionAndNothingMissing) {
  RecordingSteps steps;
  FinishActionContext none = Context(kFinActShutdown | kFinActWebhook, false, 0);
  none.index = -1;
  // With index -1 nothing runs at all, even with the shutdown and webhook bits set.
  EXPECT_FALSE(RunFinishAction(none, &steps));
  EXPECT_TRUE(steps.log.empty());

  // Empty sound and commands, no webhook address or body: no step at all.
  FinishActionContext empty = Context(kFinActWebhook, true);
  empty.action.sound.clear();
  empty.action.cmd.clear();
  empty.hookpost.clear();
  EXPECT_TRUE(RunFinishAction(empty, &steps));
  empty.hookpost = "{}";
  // The webhook needs both an address and a body; lacking either one, it is skipped.
  empty.hookurl.clear();
  EXPECT_TRUE(RunFinishAction(empty, &steps));
  EXPECT_TRUE(steps.log.empty());
}

TEST(RunFinishAction, SoundIsNotWaitedForWhenTheProgramGoesOn) {
  RecordingSteps steps;
  FinishActionContext context = Context(0, false);
  context.aboutToExit = false;
  RunFinishAction(context, &steps);
  // With aboutToExit off, the sound is started without a wait.
  EXPECT_EQ(steps.log.front(), "sound s.wav");
}

TEST(RunFinishAction, AStopSignalDuringAWaitEndsTheAction) {
  const int flags = kFinActWaitCmd | kFinActWebhook | kFinActShutdown;
  RecordingSteps atCommand;
  atCommand.stopAtCommand = "a";
  RunFinishAction(Context(flags, false, 0), &atCommand);
  // Stopping at the waited command a skips command b, the webhook and the power step.
  EXPECT_EQ(atCommand.log, (std::vector<std::string>{"sound s.wav wait", "cmd a wait"}));

  RecordingSteps atSound;
  atSound.stopAtSound = true;
  RunFinishAction(Context(flags, false, 0), &atSound);
  EXPECT_EQ(atSound.log, std::vector<std::string>{"sound s.wav wait"});

  RecordingSteps atWebhook;
  atWebhook.stopAtWebhook = true;
  RunFinishAction(Context(flags, false, 0), &atWebhook);
  // A false webhook answer leaves nothing after it, so the countdown and power step never run.
  EXPECT_EQ(atWebhook.log.back(), "webhook");

  RecordingSteps cancelled;
  cancelled.cancelCountdown = true;
  RunFinishAction(Context(flags, false, 5), &cancelled);
  // A cancelled countdown means no power action follows.
  EXPECT_EQ(cancelled.log.back(), "countdown 3 5");
}

TEST(SplitFinishCommands, QuotesKeptEmptiesDroppedDuplicatesKept) {
  const struct {
    const char* text;
    std::vector<std::string> commands;
  } cases[] = {
      {"a;b", {"a", "b"}},
      {"\"/opt/my prog/x\" -p 1;/bin/y", {"\"/opt/my prog/x\" -p 1", "/bin/y"}},
      {"echo \"a;b\" c; d", {"echo \"a;b\" c", "d"}},
      {"same;same", {"same", "same"}},
      {" a  ;; ;b ", {"a", "b"}},
      {"", {}},
      {" ; ;", {}},
      {"x \"unclosed; y", {"x \"unclosed; y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Semicolons inside double quotes do not split, and pieces are trimmed. Empty pieces are
    // dropped but duplicates kept, and an unclosed quote keeps the rest of the text in one
    // command.
    EXPECT_EQ(SplitFinishCommands(c.text), c.commands);
  }
}

}  // namespace
}  // namespace trx
