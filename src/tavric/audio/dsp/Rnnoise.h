#pragma once

// The RNNoise entry points the denoiser uses. RNNoise is not packaged here: these run SpeexDSP's
// noise suppressor at 48000 Hz on 480-sample frames instead, with its speech probability as the
// voice probability. Model files are not supported: loading one yields none.
struct DenoiseState;
struct RNNModel;

int rnnoise_get_frame_size();
RNNModel* rnnoise_model_from_filename(const char* path);
void rnnoise_model_free(RNNModel* model);
DenoiseState* rnnoise_create(RNNModel* model);
void rnnoise_destroy(DenoiseState* state);
// Denoises one frame of floats at 16-bit scale; returns the voice probability in [0, 1].
float rnnoise_process_frame(DenoiseState* state, float* out, const float* in);

// How far noise is pushed down, in dB (SpeexDSP's setting; negative).
void rnnoise_set_suppression_db(DenoiseState* state, int db);
// Fixes the voice probability reported, for checks; a negative value reports the measured one.
void rnnoise_override_probability(DenoiseState* state, float probability);
