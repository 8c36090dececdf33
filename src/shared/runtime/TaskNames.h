#pragma once

#include <cstddef>

// Task names whose text must outlive the caller's: a delayed task's, whose caller may be gone when
// it falls due, and the trailing item of submitAndWait ("<name>.submitAndWait"). Names come from
// the code, so there are few: each text is kept once for the life of the process, and a queued
// task points at it rather than carrying a copy of its own.
namespace TaskNames
{
    // Distinct texts kept at most; past them a fixed text stands in.
    constexpr size_t kMaxNames = 4096;

    // A copy of the text that lives as long as the process ("" for null).
    const char* keep(const char* name);
    // "<name>.submitAndWait", kept the same way ("unknown.submitAndWait" for null).
    const char* trailingOf(const char* name);
} // namespace TaskNames
