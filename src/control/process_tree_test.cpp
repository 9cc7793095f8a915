/*
 * Feeds treeMembers hand-made process tables and checks which pids it counts as part of the
 * shell's tree. Each case gives a snapshot of processes, what was seen earlier and the members
 * expected; the order of the result does not matter.
 */
#include "control/internal/process_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace yvo::control {
namespace {

using ::testing::UnorderedElementsAreArray;

constexpr pid_t kAgent = 100;
constexpr pid_t kShell = 200;

procEntry proc(pid_t pid, pid_t ppid, pid_t sid, uint64_t start = 1, bool marked = false) {
  return {.pid = pid, .ppid = ppid, .sid = sid, .start = start, .marked = marked};
}

TEST(TreeMembers, FollowsParentsSessionMarkAndWhatWasSeenBefore) {
  struct Case {
    std::string name;
    std::vector<procEntry> procs;
    // Pid to start value from an earlier look. Both must match: with {208, 7} known, pid 208
    // started at 7 is a member, but started at 9 it is not.
    std::map<pid_t, uint64_t> known;
    std::vector<pid_t> members;
  };
  const procEntry agent = proc(kAgent, 1, kAgent), shell = proc(kShell, kAgent, kShell);
  const procEntry xclip = proc(150, kAgent, kAgent);  // the agent's own child
  // The agent is the parent of both the shell and xclip, so having the agent as parent must not be
  // enough. The last three snapshots hold no shell, which leaves known as the only possible link.
  const std::vector<Case> cases = {
      {"the shell and its descendants",
       {agent, shell, xclip, proc(201, kShell, kShell), proc(202, 201, kShell)},
       {},
       {kShell, 201, 202}},
      {"a child that left the session, still under the shell",
       {agent, shell, proc(203, kShell, 203), proc(204, 203, 203)},
       {},
       {kShell, 203, 204}},
      {"an orphan of the session handed to the agent",
       {agent, shell, xclip, proc(205, kAgent, kShell)},
       {},
       {kShell, 205}},
      {"a daemon that left the session, found by its mark, with an unmarked child",
       {agent, shell, xclip, proc(206, kAgent, 206, 1, true), proc(207, 206, 206)},
       {},
       {kShell, 206, 207}},
      {"seen before, orphaned since",
       {agent, xclip, proc(208, kAgent, 208, 7)},
       {{208, 7}},
       {208}},
      {"a reused pid is someone else",
       {agent, xclip, proc(208, kAgent, 208, 9)},
       {{208, 7}},
       {}},
      {"the agent's own children only", {agent, xclip, proc(151, 150, kAgent)}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<pid_t> got;
    for (const procEntry& p : treeMembers(c.procs, kShell, c.known)) got.push_back(p.pid);
    EXPECT_THAT(got, UnorderedElementsAreArray(c.members));
  }
}

}  // namespace
}  // namespace yvo::control
