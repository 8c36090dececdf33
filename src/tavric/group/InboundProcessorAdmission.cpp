/*
 * The live count is moved by the InboundRtpProcessor constructor and destructor, so
 * allowNewRtpProcessor only compares: with a limit of 4 it answers true at 3 live and false at 4.
 */
#include "tavric/group/InboundProcessorAdmission.h"

std::atomic<uint32_t> g_countOfInboundProcessors{0};
uint32_t g_maxActiveRtpProcessors = 0;
std::atomic<uint64_t> g_newInboundProcessorsAllowed{0};
std::atomic<uint64_t> g_newInboundProcessorsDenied{0};

bool allowNewRtpProcessor()
{
    return g_maxActiveRtpProcessors == 0 || g_countOfInboundProcessors.load() < g_maxActiveRtpProcessors;
}

void notifyNewInboundProcessorAllowed() { ++g_newInboundProcessorsAllowed; }

void notifyNewInboundProcessorDenied() { ++g_newInboundProcessorsDenied; }
