#pragma once

#include <cstddef>

// A fault hook for C++ allocations: while a Scope lives, operator new on this thread throws
// std::bad_alloc for a request of exactly the given size. The shared tests' program replaces the
// global operator new for it (FailingAllocations.cpp); other threads and other sizes are served.
namespace FailingAllocations
{
    class Scope
    {
    public:
        explicit Scope(size_t failingSize);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

        size_t failures() const;
    };
}
