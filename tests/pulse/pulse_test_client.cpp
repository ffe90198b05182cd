// A sound-server client for the tests, for the shapes pacat cannot take: a
// stream that starts corked, and identities that differ between the client
// and its stream. Plays silence or records and discards, until killed.
//
//   pulse_test_client (--play | --record) [--corked] [--device NAME]
//                     [--client-prop KEY=VALUE]... [--stream-prop KEY=VALUE]...
#include <pulse/pulseaudio.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Settings {
  bool record = false;
  bool corked = false;
  std::string device;
  pa_proplist* clientProps = pa_proplist_new();
  pa_proplist* streamProps = pa_proplist_new();
  pa_stream* stream = nullptr;
};

bool setProperty(pa_proplist* props, const char* assignment) {
  const char* equals = std::strchr(assignment, '=');
  if (equals == nullptr) return false;
  return pa_proplist_sets(props, std::string(assignment, equals).c_str(), equals + 1) == 0;
}

void onWritable(pa_stream* stream, size_t bytes, void*) {
  std::vector<char> silence(bytes, 0);
  pa_stream_write(stream, silence.data(), silence.size(), nullptr, 0, PA_SEEK_RELATIVE);
}

void onReadable(pa_stream* stream, size_t, void*) {
  const void* data = nullptr;
  size_t size = 0;
  while (pa_stream_peek(stream, &data, &size) == 0 && size > 0) pa_stream_drop(stream);
}

void onContextState(pa_context* context, void* userdata) {
  auto* settings = static_cast<Settings*>(userdata);
  const pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) std::_Exit(2);
  if (state != PA_CONTEXT_READY) return;
  const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
  settings->stream = pa_stream_new_with_proplist(context, "test stream", &spec, nullptr,
                                                 settings->streamProps);
  const auto flags = settings->corked ? PA_STREAM_START_CORKED : PA_STREAM_NOFLAGS;
  const char* device = settings->device.empty() ? nullptr : settings->device.c_str();
  if (settings->record) {
    pa_stream_set_read_callback(settings->stream, onReadable, nullptr);
    pa_stream_connect_record(settings->stream, device, nullptr, flags);
  } else {
    pa_stream_set_write_callback(settings->stream, onWritable, nullptr);
    pa_stream_connect_playback(settings->stream, device, nullptr, flags, nullptr, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--play") {
      settings.record = false;
    } else if (arg == "--record") {
      settings.record = true;
    } else if (arg == "--corked") {
      settings.corked = true;
    } else if (arg == "--device" && hasValue) {
      settings.device = argv[++i];
    } else if (arg == "--client-prop" && hasValue && setProperty(settings.clientProps, argv[i + 1])) {
      ++i;
    } else if (arg == "--stream-prop" && hasValue && setProperty(settings.streamProps, argv[i + 1])) {
      ++i;
    } else {
      std::fprintf(stderr, "pulse_test_client: bad argument %s\n", arg.c_str());
      return 2;
    }
  }
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new_with_proplist(pa_mainloop_get_api(loop), "test client",
                                                     settings.clientProps);
  pa_context_set_state_callback(context, onContextState, &settings);
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return 2;
  int result = 0;
  pa_mainloop_run(loop, &result);
  return result;
}
