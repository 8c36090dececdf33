#pragma once

// What differs between operating systems: thread names, the platform's start and end, the abort
// used by watchdogs and guards, and the application's platform-change notifications.

#include <cstddef>
#include <string>

// Names the calling thread (null is taken as ""). The kernel keeps 15 bytes; the full name is kept
// for this thread's PlatformGetThreadName, so logs show it whole. The process's first thread is
// named for the logs only: its kernel name is the process's.
void PlatformSetThreadName(const char* name);
// Zero-fills the buffer, then copies the calling thread's name into it, terminated within size.
void PlatformGetThreadName(char* buffer, size_t size);

// Counted start and end. The first start ignores SIGPIPE so that writes to closed sockets and pipes
// fail with EPIPE; every start re-reads TAVRIC_PLATFORM_DEBUG_ON_ABORT and
// TAVRIC_PLATFORM_USE_FILE_SECRETS and allows audio again. Always true.
bool PlatformInit();
void PlatformDeinit();
int PlatformGetInitCount();

bool PlatformIsAudioAllowed();
bool PlatformIsUsingFileSecrets();
// Only the two audio-system texts change state; every other text is ignored.
void PlatformOnPlatformChangeNotification(const char* text);

// Ends the process; with debug-on-abort set it traps instead and returns if a debugger continues.
void PlatformAbort();

// Zeroconf browsing is the host's: these hooks only log, at fatal level, that this platform does
// not define them. The host reports what it finds through the engine's platform-service calls.
void PlatformRequestBeginServiceDiscovery(const char* type, int flags);
void PlatformRequestEndServiceDiscovery(const char* type, int flags);
// Nothing calls it; logs the same way and gives "".
std::string PlatformGetAudioDeviceList(bool);
