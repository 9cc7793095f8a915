#include "app/this_program.h"

#include "app/hooks.h"
#include "app/resume_file.h"

namespace yvo::app {

handover::Program thisProgram(const std::string& self) {
  return {.self = self,
          .extraArgs = hooks().devArgs ? hooks().devArgs() : std::vector<std::string>{},
          .elevated = YVOLINK_ELEVATED_PROGRAM,
          .writeTicket = [](const std::string& ticket, bool acrossRestart) {
            return writeResumeFile(ticket, acrossRestart);
          }};
}

session::Platform linuxPlatform(const std::string& self, handover::SystemCalls sys) {
  return handover::LinuxPlatform(thisProgram(self), std::move(sys));
}

}  // namespace yvo::app
