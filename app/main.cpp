#include "audio/audio_system.h"

int main() { return 0; }
