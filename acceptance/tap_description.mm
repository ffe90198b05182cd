// Sets the description of a live process tap, for the acceptance kit's
// permission row (macOS, Core Audio): one tool reports that setting
// kAudioTapPropertyDescription on a tap answers '!hog' when System Audio
// Recording is not allowed, which would make a permission signal that needs
// no private framework. Creates a private global tap like the tool's, sets a
// description that differs only in its name, reads the name back, destroys
// the tap, and prints one line:
//
//   create=<status> set=<status> set_code=<four characters or -> name=<name read back or ->
//
//   acceptance-tap-description
//
// Built with ARC (acceptance/CMakeLists.txt).
#import <CoreAudio/AudioHardware.h>
#import <CoreAudio/AudioHardwareTapping.h>
#import <CoreAudio/CATapDescription.h>
#import <Foundation/Foundation.h>

#include <cstdio>
#include <string>

namespace {

// The four characters of a status when they are all printable, else "-".
std::string codeText(OSStatus status) {
  const auto value = static_cast<UInt32>(status);
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((value >> shift) & 0xff);
    if (c < 32 || c > 126) return "-";
    text.push_back(c);
  }
  return text;
}

CATapDescription* toolLikeDescription(NSUUID* uuid, NSString* name) {
  CATapDescription* description =
      [[CATapDescription alloc] initStereoGlobalTapButExcludeProcesses:@[]];
  [description setName:name];
  [description setPrivate:YES];
  [description setMuteBehavior:CATapUnmuted];
  [description setUUID:uuid];
  return description;
}

}  // namespace

int main() {
  @autoreleasepool {
    NSUUID* uuid = [NSUUID UUID];
    AudioObjectID tap = kAudioObjectUnknown;
    const OSStatus created =
        AudioHardwareCreateProcessTap(toolLikeDescription(uuid, @"corvela-acceptance-tap"), &tap);
    if (created != noErr) {
      std::printf("create=%d set=- set_code=- name=-\n", int(created));
      return 1;
    }
    const AudioObjectPropertyAddress where{kAudioTapPropertyDescription,
                                           kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
    CATapDescription* renamed = toolLikeDescription(uuid, @"corvela-acceptance-tap-renamed");
    CFTypeRef value = (__bridge CFTypeRef)renamed;
    const OSStatus set = AudioObjectSetPropertyData(tap, &where, 0, nullptr, sizeof value, &value);

    std::string name = "-";
    CFTypeRef readBack = nullptr;
    UInt32 size = sizeof readBack;
    if (AudioObjectGetPropertyData(tap, &where, 0, nullptr, &size, &readBack) == noErr &&
        readBack != nullptr) {
      // Whether the read hands over a reference is not documented: the
      // program ends soon, so none is given up here.
      CATapDescription* current = (__bridge CATapDescription*)readBack;
      if (NSString* text = [current name]) name = [text UTF8String];
    }
    AudioHardwareDestroyProcessTap(tap);
    std::printf("create=%d set=%d set_code=%s name=%s\n", int(created), int(set),
                set == noErr ? "-" : codeText(set).c_str(), name.c_str());
  }
  return 0;
}
