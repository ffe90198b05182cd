/* A stand-in for the privacy framework's preflight function. It answers
 * PREFLIGHT_RESULT only when asked about the audio-capture service with no
 * options; any other question gets 0x7777, which the tool reads as "not
 * determined", so a wrong service name shows up as a wrong outcome line. */
#include <string.h>

#if defined(__APPLE__)
#include <CoreFoundation/CoreFoundation.h>
static int isAudioCaptureService(const void* service) {
  char text[64];
  return service != NULL &&
         CFStringGetCString((CFStringRef)service, text, sizeof text, kCFStringEncodingUTF8) &&
         strcmp(text, "kTCCServiceAudioCapture") == 0;
}
#else
static int isAudioCaptureService(const void* service) {
  return service != NULL && strcmp((const char*)service, "kTCCServiceAudioCapture") == 0;
}
#endif

__attribute__((visibility("default"))) int TCCAccessPreflight(const void* service,
                                                              const void* options) {
  if (!isAudioCaptureService(service) || options != NULL) return 0x7777;
  return PREFLIGHT_RESULT;
}
