#pragma once

#include <cstddef>
#include <cstdint>

// The libfvad entry points, as a thin layer over the WebRTC voice detector (libfvad is not
// packaged here; it wraps the same detector). Like libfvad, a reset returns to mode 0 at 8000 Hz.
struct Fvad;

Fvad* fvad_new();
void fvad_free(Fvad* inst);
void fvad_reset(Fvad* inst);
// 0 on success, -1 for a mode outside 0..3.
int fvad_set_mode(Fvad* inst, int mode);
// 0 on success, -1 for a rate other than 8000, 16000, 32000 or 48000.
int fvad_set_sample_rate(Fvad* inst, int rate);
// 1 voiced, 0 not, -1 for a frame that is not 10, 20 or 30 ms long.
int fvad_process(Fvad* inst, const int16_t* frame, size_t length);
// What the detector runs with (not in libfvad; for checks).
int fvad_get_mode(const Fvad* inst);
int fvad_get_sample_rate(const Fvad* inst);
