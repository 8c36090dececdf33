#pragma once

#include <cstdint>

// The entry points of a MELPe (STANAG 4591) codec kit as the engine calls them. Debian ships no
// kit: the build links the stand-in beside this header unless TAVRIC_MELPE_KIT names a real one.
// States are byte blocks of the size the kit reports; the third arguments are always 0.
extern "C"
{
    int E_IF_melpe_queryBlockSize(int* size);
    int E_IF_melpe_init(void* state);
    int E_IF_melpe_encode(void* state, const int16_t pcm[], int mode, int16_t bitRate, uint8_t out[]);

    int D_IF_melpe_queryBlockSize(int* size);
    int D_IF_melpe_init(void* state);
    int D_IF_melpe_decode(void* state, int16_t out[], int mode, int samples, int16_t bitRate, const uint8_t in[]);
}
