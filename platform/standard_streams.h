// The three standard streams as the parent left them. A parent may start the
// tool with any of them closed; the first descriptor the process opened would
// then take its number, and the tool would read its own pipe as standard input
// or write samples into a library's socket. So before anything else opens a
// descriptor, each closed one is opened on /dev/null, and what was found is
// remembered for the modes to judge.
#pragma once

namespace corvela {

struct StandardStreams {
  bool inputWasClosed = false;
  bool outputWasClosed = false;
  bool errorWasClosed = false;
  bool outputWritable = true;  // open and not for reading only
};

// Opens each closed standard descriptor on /dev/null (standard input for
// reading, the others for writing). Only the first call looks; later calls
// answer what it found, so a test driver that calls it after the tool's main
// did changes nothing.
const StandardStreams& prepareStandardStreams();

}  // namespace corvela
