#pragma once

#include <cstdint>

// G.711 lookup tables, filled once for the process; read-only afterwards.
void pcm16_alaw_tableinit();
void pcm16_ulaw_tableinit();
void alaw_pcm16_tableinit();
void ulaw_pcm16_tableinit();
// Fills all four tables once, whichever thread comes first.
void g711TablesInit();

void pcm16_to_alaw(int count, const int16_t* in, uint8_t* out);
void pcm16_to_ulaw(int count, const int16_t* in, uint8_t* out);
void alaw_to_pcm16(int count, const uint8_t* in, int16_t* out);
void ulaw_to_pcm16(int count, const uint8_t* in, int16_t* out);

// The reference routines the tables are built from.
uint8_t linear2alaw(int16_t sample);
int16_t alaw2linear(uint8_t code);
uint8_t linear2ulaw(int16_t sample);
int16_t ulaw2linear(uint8_t code);
