/*
 * Wraps the WebRTC voice detector in a handle that also remembers its rate and mode. fvad_new()
 * returns a handle ready for use, and the rate set later is passed to the detector with each
 * frame.
 */
#include "tavric/audio/dsp/Fvad.h"

#include "tavric/audio/dsp/WebRtcLegacy.h"

struct Fvad
{
    WebRtcVadInst* core = nullptr;
    int rate = 8000;
    int mode = 0;
};

Fvad* fvad_new()
{
    auto* inst = new Fvad;
    inst->core = WebRtcVad_Create();
    if (inst->core == nullptr)
    {
        delete inst;
        return nullptr;
    }
    fvad_reset(inst);
    return inst;
}

void fvad_free(Fvad* inst)
{
    if (inst == nullptr)
        return;
    WebRtcVad_Free(inst->core);
    delete inst;
}

void fvad_reset(Fvad* inst)
{
    WebRtcVad_Init(inst->core);
    inst->rate = 8000;
    inst->mode = 0;
}

int fvad_set_mode(Fvad* inst, int mode)
{
    if (mode < 0 || mode > 3)
        return -1;
    if (WebRtcVad_set_mode(inst->core, mode) != 0)
        return -1;
    // Recorded after the detector accepts it, so a refused mode leaves the old value.
    inst->mode = mode;
    return 0;
}

int fvad_set_sample_rate(Fvad* inst, int rate)
{
    if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000)
        return -1;
    inst->rate = rate;
    return 0;
}

int fvad_process(Fvad* inst, const int16_t* frame, size_t length)
{
    // 160 samples pass at 8000 Hz as 20 ms and at 16000 Hz as 10 ms.
    if (WebRtcVad_ValidRateAndFrameLength(inst->rate, length) != 0)
        return -1;
    const int result = WebRtcVad_Process(inst->core, inst->rate, frame, length);
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

int fvad_get_mode(const Fvad* inst) { return inst->mode; }

int fvad_get_sample_rate(const Fvad* inst) { return inst->rate; }
