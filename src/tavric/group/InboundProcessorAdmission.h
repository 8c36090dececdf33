#pragma once

#include <atomic>
#include <cstdint>

// Admission of inbound RTP processors (one per remote talker stream): the live count, the
// engine's limit (0: none) and what admission decided.
extern std::atomic<uint32_t> g_countOfInboundProcessors;
extern uint32_t g_maxActiveRtpProcessors;
extern std::atomic<uint64_t> g_newInboundProcessorsAllowed;
extern std::atomic<uint64_t> g_newInboundProcessorsDenied;

bool allowNewRtpProcessor();
void notifyNewInboundProcessorAllowed();
void notifyNewInboundProcessorDenied();
