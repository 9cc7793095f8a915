/*
 * Derives the permissions a session can offer: view, chat and record always, the others only when
 * the configuration provides for them.
 */
#include "session/config.h"

namespace yvo::session {

std::vector<std::string> Config::supported() const {
  std::vector<std::string> out = {"view", "chat", "record"};
  if (Input) out.push_back("control");
  if (Clipboard) out.push_back("clipboard");
  if (!FilesDir.empty()) out.push_back("files");
  if (Shell || Tools) out.push_back("terminal");
  if (Platform.RelaunchElevated || Elevated) out.push_back("elevate");
  return out;
}

}  // namespace yvo::session
