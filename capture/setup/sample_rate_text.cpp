#include "capture/setup/sample_rate_text.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace corvela {

std::string sampleRateText(double sampleRate) {
  // Plain decimals from 1e-4 up to 2^53, where every whole number is still
  // exact; beyond that range, and for tiny values, the shortest exponent
  // form ("1e+300", "1.5e-05") so that the line stays short. Left alone to
  // choose, the shortest form would print 100000 as "1e+05". NaN and the
  // infinities print as "nan", "inf" and "-inf": a format that reports them
  // is broken, and the line should show that rather than hide it.
  if (std::isnan(sampleRate)) return "nan";
  if (std::isinf(sampleRate)) return sampleRate < 0 ? "-inf" : "inf";

  const double magnitude = std::fabs(sampleRate);
  const bool plain = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 9007199254740992.0);
  char text[64];
  const auto [end, error] = std::to_chars(
      text, text + sizeof text, sampleRate,
      plain ? std::chars_format::fixed : std::chars_format::scientific);
  if (error != std::errc()) return "nan";  // cannot happen: 64 characters hold any double here
  std::string result(text, end);
  if (plain && result.find('.') == std::string::npos) result += ".0";
  return result;
}

std::string formatLine(const AudioStreamBasicDescription& format) {
  return "info: format sampleRate=" + sampleRateText(format.mSampleRate) +
         " channels=" + std::to_string(format.mChannelsPerFrame) +
         " bitsPerChannel=" + std::to_string(format.mBitsPerChannel) + "\n";
}

}  // namespace corvela
