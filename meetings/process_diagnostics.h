// The process listing that meeting watch prints on request: one line per
// audio process object and poll, with what the scan reads of it, so that a
// person can see why a process was or was not taken for a meeting.
#pragma once

#include "audio/audio_system.h"
#include "meetings/scan.h"

namespace corvela {

// Writes, for every process object in list order,
// "info: diagnostic: process pid=<pid> bundle=<bundle id or -> input=<0|1> output=<0|1>".
// input and output are 1 exactly when the scan counts the direction as
// running; a bundle that cannot be read, or is empty, shows as "-", and
// spaces and control characters in a bundle show as "?" so the line stays
// one line of space-separated fields.
void writeProcessDiagnostics(AudioSystem& audio, const DiagnosticWriter& writeLine);

}  // namespace corvela
