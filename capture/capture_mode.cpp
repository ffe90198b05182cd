#include "capture/capture_mode.h"

namespace corvela {

int runCaptureMode(AudioSystem&, bool) { return 0; }

}  // namespace corvela
