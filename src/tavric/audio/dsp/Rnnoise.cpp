/*
 * Denoises 480-sample frames with SpeexDSP's preprocessor behind RNNoise-style functions.
 * rnnoise_create() sets up the state that later calls work on, and rnnoise_process_frame()
 * converts floats to 16-bit samples, filters them in place and converts them back.
 * rnnoise_destroy() releases the state.
 */
#include "tavric/audio/dsp/Rnnoise.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <speex/speex_preprocess.h>

namespace
{
    constexpr int kFrameSize = 480;
    constexpr int kSampleRate = 48000;
    constexpr int kDefaultSuppressionDb = -30;
}

struct DenoiseState
{
    SpeexPreprocessState* preprocess = nullptr;
    float overrideProbability = -1.0f;
    std::array<spx_int16_t, kFrameSize> frame{};
};

int rnnoise_get_frame_size() { return kFrameSize; }

RNNModel* rnnoise_model_from_filename(const char*) { return nullptr; }

void rnnoise_model_free(RNNModel*) {}

DenoiseState* rnnoise_create(RNNModel*)
{
    // Made first, so a failure returns before anything else needs freeing.
    SpeexPreprocessState* preprocess = speex_preprocess_state_init(kFrameSize, kSampleRate);
    if (preprocess == nullptr)
        return nullptr;
    auto* state = new DenoiseState;
    state->preprocess = preprocess;
    int on = 1;
    speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_DENOISE, &on);
    rnnoise_set_suppression_db(state, kDefaultSuppressionDb);
    return state;
}

void rnnoise_destroy(DenoiseState* state)
{
    if (state == nullptr)
        return;
    speex_preprocess_state_destroy(state->preprocess);
    delete state;
}

void rnnoise_set_suppression_db(DenoiseState* state, int db)
{
    speex_preprocess_ctl(state->preprocess, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &db);
}

void rnnoise_override_probability(DenoiseState* state, float probability) { state->overrideProbability = probability; }

float rnnoise_process_frame(DenoiseState* state, float* out, const float* in)
{
    // Rounds to the nearest integer and limits to 16 bits: 40000.0 becomes 32767. The whole input
    // is copied before out is written, so both may be the same buffer.
    for (int i = 0; i < kFrameSize; ++i)
        state->frame[i] = static_cast<spx_int16_t>(std::clamp(std::lrint(in[i]), -32768L, 32767L));
    speex_preprocess_run(state->preprocess, state->frame.data());
    for (int i = 0; i < kFrameSize; ++i)
        out[i] = state->frame[i];
    // Checked after the filter has run, so a fixed probability still leaves out denoised.
    if (state->overrideProbability >= 0.0f)
        return state->overrideProbability;
    int percent = 0;
    speex_preprocess_ctl(state->preprocess, SPEEX_PREPROCESS_GET_PROB, &percent);
    // SpeexDSP reports a percentage: 87 becomes 0.87.
    return static_cast<float>(percent) / 100.0f;
}
