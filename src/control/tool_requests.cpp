#include "control/internal/tool_requests.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "control/internal/fit.h"

namespace yvo::control {

namespace {

constexpr auto kToolLimit = std::chrono::seconds(30);
const char* const kNoSafeModeNotice = "Restart didn't happen: this computer has no Safe Mode.";

}  // namespace

void ToolRequests::Tool(const ctlMsg& m) {
  if (!env_.has("terminal") || !env_.deps.Tools) return env_.drop("terminal");
  Result<> started = tasks_.Go([this, m] { env_.port.Ctl(run(m)); });
  if (!started) env_.port.Ctl({{"t", "tool.result"}, {"op", m.Op}, {"seq", m.Seq}, {"error", started.error().Text()}});
}

Json ToolRequests::run(const ctlMsg& m) {
  Tools& tools = *env_.deps.Tools;
  auto [ctx, cancel] = WithTimeout(env_.ctx, kToolLimit);
  Json reply = {{"t", "tool.result"}, {"op", m.Op}, {"seq", m.Seq}};
  Result<Json> out = Json(nullptr);
  if (m.Op == "kill") {
    if (m.PID <= 4 || m.PID > INT32_MAX) {
      out = Fail("that process can't be ended");
    } else if (Result<std::string> name = tools.Kill(ctx, static_cast<int>(m.PID)); !name) {
      out = Fail(name.error());
    } else {
      env_.audit("process_ended", {{"pid", m.PID}, {"name", *name}});
      env_.activity(env_.deps.TechName + " ended a program (" + shortName(*name) + ").");
    }
  } else if (m.Op == "sysinfo") {
    out = tools.SysInfo(ctx);
  } else if (m.Op == "processes") {
    out = processRows(ctx);
  } else {
    out = Fail("unknown tool");
  }
  if (m.Op != "kill") env_.audit("tool", {{"op", m.Op}});
  cancel();
  if (!out) {
    reply["error"] = out.error().Text();
    return reply;
  }
  reply["data"] = *out;
  if (m.Op == "processes" && !FitsOneMessage(reply)) {
    // What the console shows first (the most memory) is what stays.
    Json& rows = reply["data"];
    std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) { return a["memMB"] > b["memMB"]; });
    KeepWhatFits(reply, "data");
    env_.port.Notice("Only the " + std::to_string(reply["data"].size()) + " of " + std::to_string(out->size()) +
                     " processes that use the most memory fit in one message and are shown.");
  }
  return reply;
}

Result<Json> ToolRequests::processRows(const Context& ctx) {
  Result<std::vector<Process>> list = env_.deps.Tools->Processes(ctx);
  if (!list) return Fail(list.error());
  Json rows = Json::array();
  for (const Process& p : *list) {
    Json row = {{"pid", p.PID}, {"name", p.Name}, {"memMB", p.MemMB}, {"cpuS", p.CPU}, {"user", p.User}};
    if (!p.Title.empty()) row["title"] = p.Title;
    rows.push_back(std::move(row));
  }
  return rows;
}

void ToolRequests::Reboot(const ctlMsg& m) {
  if (!oneOf(m.Mode, {"normal", "safe", "exit_safe"})) return env_.drop("reboot mode");
  // Linux has no Safe Mode to enter or leave: a restart that can't happen,
  // not a missing permission, so no one is asked and nothing is counted.
  if (m.Mode != "normal") return env_.port.Notice(kNoSafeModeNotice);
  if (!env_.has("control") || !env_.deps.Power) {
    env_.drop("reboot");
    return env_.port.Notice("Restarting needs the customer's permission (control).");
  }
  std::string mode = m.Mode;
  Result<> started = tasks_.Go([this, mode] {
    if (Result<> r = env_.deps.Power->Reboot(env_.ctx, mode); !r) {
      env_.port.Notice("Restart didn't happen: " + r.error().Text());
    }
  });
  if (!started) env_.port.Notice("Restart didn't happen: " + started.error().Text());
}

}  // namespace yvo::control
