// Writing to the standard streams without stdio's buffering in the way.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvela {

// Writes a whole line (the caller includes its line feed) to standard error
// with one write call, going on after a short or interrupted write so that
// the line is never cut. Errors are ignored: there is nowhere to report them.
void writeStderrLine(std::string_view line);

// Writes all bytes to the descriptor, resuming after short and interrupted
// writes. Returns false when the descriptor fails (the reader is gone, the
// device is full); errno then tells why.
bool writeAll(int fd, const void* data, std::size_t size);

}  // namespace corvela
