#pragma once

// What this build reports about itself. The values live in a source generated at configure time
// (cmake/BuildFacts.cmake), rewritten only when one of them changes.
namespace BuildFacts
{
    // The project version, for example "1.264.9118".
    extern const char* const kVersion;
    // Date ("%Y-%m-%d") and time ("%H:%M:%S") of the first build of this revision.
    extern const char* const kDate;
    extern const char* const kTime;
    extern const char* const kHost;
    // "<commit>.<commit count>.<1 with local changes, else 0>", or "unknown" outside a git clone.
    extern const char* const kRevision;
}
