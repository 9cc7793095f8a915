// The technician's tool and restart requests: each runs as a task of the
// handler, bounded by its own time limit or the handler's life.
#include <algorithm>
#include <chrono>
#include <string>

#include "control/internal/core.h"
#include "control/internal/fit.h"

namespace yvo::control {

namespace {

constexpr auto kToolLimit = std::chrono::seconds(30);
const char* const kNoSafeModeNotice = "Restart didn't happen: this computer has no Safe Mode.";

}  // namespace

void Core::tool(const ctlMsg& m) {
  if (!has("terminal") || !d_.Tools) return drop("terminal");
  Result<> started = tasks_.Go([this, m] { SendCtl(runTool(m)); });
  if (!started) SendCtl({{"t", "tool.result"}, {"op", m.Op}, {"seq", m.Seq}, {"error", started.error().Text()}});
}

Json Core::runTool(const ctlMsg& m) {
  auto [ctx, cancel] = WithTimeout(ctx_, kToolLimit);
  Json reply = {{"t", "tool.result"}, {"op", m.Op}, {"seq", m.Seq}};
  Result<Json> out = Json(nullptr);
  if (m.Op == "kill") {
    if (m.PID <= 4 || m.PID > INT32_MAX) {
      out = Fail("that process can't be ended");
    } else if (Result<std::string> name = d_.Tools->Kill(ctx, static_cast<int>(m.PID)); !name) {
      out = Fail(name.error());
    } else {
      audit("process_ended", {{"pid", m.PID}, {"name", *name}});
      activity(d_.TechName + " ended a program (" + shortName(*name) + ").");
    }
  } else if (m.Op == "sysinfo") {
    out = d_.Tools->SysInfo(ctx);
  } else if (m.Op == "processes") {
    out = processRows(ctx);
  } else {
    out = Fail("unknown tool");
  }
  if (m.Op != "kill") audit("tool", {{"op", m.Op}});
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
    notice("Only the " + std::to_string(reply["data"].size()) + " of " + std::to_string(out->size()) +
           " processes that use the most memory fit in one message and are shown.");
  }
  return reply;
}

Result<Json> Core::processRows(const Context& ctx) {
  Result<std::vector<Process>> list = d_.Tools->Processes(ctx);
  if (!list) return Fail(list.error());
  Json rows = Json::array();
  for (const Process& p : *list) {
    Json row = {{"pid", p.PID}, {"name", p.Name}, {"memMB", p.MemMB}, {"cpuS", p.CPU}, {"user", p.User}};
    if (!p.Title.empty()) row["title"] = p.Title;
    rows.push_back(std::move(row));
  }
  return rows;
}

void Core::reboot(const ctlMsg& m) {
  if (!oneOf(m.Mode, {"normal", "safe", "exit_safe"})) return drop("reboot mode");
  // Linux has no Safe Mode to enter or leave: a restart that can't happen,
  // not a missing permission, so no one is asked and nothing is counted.
  if (m.Mode != "normal") return notice(kNoSafeModeNotice);
  if (!has("control") || !d_.Power) {
    drop("reboot");
    return notice("Restarting needs the customer's permission (control).");
  }
  std::string mode = m.Mode;
  Result<> started = tasks_.Go([this, mode] {
    if (Result<> r = d_.Power->Reboot(ctx_, mode); !r) notice("Restart didn't happen: " + r.error().Text());
  });
  if (!started) notice("Restart didn't happen: " + started.error().Text());
}

}  // namespace yvo::control
