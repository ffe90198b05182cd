// The shipped executable: the platform's audio system and the wall clock.
#include <optional>
#include <string>
#include <vector>

#include "app/entry.h"
#include "platform/output.h"
#include "platform/standard_streams.h"

int main(int argc, char** argv) {
  // First of all, before the audio system opens its pipes and sockets: none
  // of them may take the number of a standard stream the parent left closed.
  corvela::prepareStandardStreams();
  const std::vector<std::string> args(argv, argv + argc);
  // A bad option ends the tool before the audio system exists.
  if (const std::optional<std::string> error = corvela::commandLineError(args)) {
    corvela::writeStderrLine(*error);
    return 1;
  }
  return corvela::runTool(args, corvela::platformAudioSystem(), corvela::machineClock());
}
