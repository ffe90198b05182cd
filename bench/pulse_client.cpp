// A sound-server client that stands for one application in the meeting-watch
// benchmark: it connects with the given application.id and keeps a playback
// stream, a recording stream from the default source, or both, running until
// it is killed.
//
//   bench_pulse_client APPLICATION_ID [play] [record]
//
// Silence at 8 kHz mono with long buffers keeps the server's work small.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const pa_sample_spec kSpec{PA_SAMPLE_S16LE, 8000, 1};
// Zero bytes are silence in signed 16-bit samples. At 2 bytes x 8000 samples a second, 8000 bytes
// last half a second.
std::vector<char> silence(8000, 0);

// Fills the whole request, in pieces no longer than the shared buffer: a request for 20000 bytes
// goes out as 8000, 8000 and 4000.
void onWritable(pa_stream* stream, std::size_t bytes, void*) {
  while (bytes > 0) {
    const std::size_t chunk = std::min(bytes, silence.size());
    // With no free callback the library copies the bytes, so the same buffer can serve each write.
    pa_stream_write(stream, silence.data(), chunk, nullptr, 0, PA_SEEK_RELATIVE);
    bytes -= chunk;
  }
}

// Discards what was recorded without looking at it. A hole in the stream has null data but a size
// above zero and must be dropped too; size zero means the buffer is empty and ends the loop.
void onReadable(pa_stream* stream, std::size_t, void*) {
  const void* data = nullptr;
  std::size_t size = 0;
  while (pa_stream_peek(stream, &data, &size) == 0 && size > 0) pa_stream_drop(stream);
}

struct Wanted {
  std::string applicationID;
  bool play = false;
  bool record = false;
};

// Returns a stream not yet connected, so that the caller can set its callback first.
pa_stream* newStream(pa_context* context, const Wanted& wanted, const char* name) {
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, wanted.applicationID.c_str());
  pa_stream* stream = pa_stream_new_with_proplist(context, name, &kSpec, nullptr, properties);
  // The stream keeps its own copy of the properties.
  pa_proplist_free(properties);
  return stream;
}

// Runs on each change of the connection's state; the streams can only be made once it is ready.
// userdata points to main's Wanted, which must outlive the loop.
void onContextState(pa_context* context, void* userdata) {
  const auto& wanted = *static_cast<const Wanted*>(userdata);
  const pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
    std::fprintf(stderr, "bench_pulse_client: connection lost\n");
    std::exit(1);
  }
  if (state != PA_CONTEXT_READY) return;
  pa_buffer_attr attributes;
  // All bits set makes each field (uint32_t)-1, which PulseAudio takes as its default, so this
  // comes before the assignments.
  std::memset(&attributes, 0xff, sizeof attributes);  // the server's choice...
  // 500 ms x 16000 bytes a second = 8000 bytes. Playback heeds tlength and recording fragsize, so
  // one struct serves both.
  attributes.tlength = std::uint32_t(pa_usec_to_bytes(500 * PA_USEC_PER_MSEC, &kSpec));
  attributes.fragsize = attributes.tlength;           // ...but long buffers
  if (wanted.play) {
    pa_stream* stream = newStream(context, wanted, "bench playback");
    pa_stream_set_write_callback(stream, onWritable, nullptr);
    pa_stream_connect_playback(stream, nullptr, &attributes, pa_stream_flags_t(0), nullptr, nullptr);
  }
  if (wanted.record) {
    pa_stream* stream = newStream(context, wanted, "bench recording");
    pa_stream_set_read_callback(stream, onReadable, nullptr);
    pa_stream_connect_record(stream, nullptr, &attributes, pa_stream_flags_t(0));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s APPLICATION_ID [play] [record]\n", argv[0]);
    return 2;
  }
  Wanted wanted{argv[1]};
  for (int i = 2; i < argc; ++i) {
    // The words may come in either order or repeat; others are ignored.
    wanted.play |= std::strcmp(argv[i], "play") == 0;
    wanted.record |= std::strcmp(argv[i], "record") == 0;
  }
  pa_mainloop* loop = pa_mainloop_new();
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, wanted.applicationID.c_str());
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, wanted.applicationID.c_str());
  pa_context* context =
      pa_context_new_with_proplist(pa_mainloop_get_api(loop), "bench client", properties);
  pa_proplist_free(properties);
  pa_context_set_state_callback(context, onContextState, &wanted);
  // This only starts connecting: later failures reach onContextState, once the loop runs.
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
    std::fprintf(stderr, "bench_pulse_client: cannot connect\n");
    return 1;
  }
  int result = 0;
  pa_mainloop_run(loop, &result);
  return result;
}
