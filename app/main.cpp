// The shipped executable: the platform's audio system and the wall clock.
#include <string>
#include <vector>

#include "app/entry.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return corvela::runTool(args, corvela::platformAudioSystem(), corvela::wallClock());
}
