#pragma once

// The library identifier: the system-log subsystem name and the data-directory name, shared by
// the engine's files and the private secret store.
inline constexpr const char* kTavricReverseDomainId = "org.tavric.engine";
