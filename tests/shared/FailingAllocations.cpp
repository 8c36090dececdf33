/*
 * Routes the program's plain and array operator new through one malloc-backed function that throws
 * for the size armed on the calling thread, and releases blocks with std::free to match.
 */
#include "shared/FailingAllocations.h"

#include <cstdlib>
#include <new>

namespace
{
    thread_local size_t t_failingSize = 0;
    thread_local size_t t_failures = 0;

    void* allocate(size_t size)
    {
        if (t_failingSize != 0 && size == t_failingSize)
        {
            ++t_failures;
            throw std::bad_alloc();
        }
        // malloc(0) may return null, which would read here as exhaustion, so an empty request
        // takes one byte.
        if (void* block = std::malloc(size == 0 ? 1 : size))
        {
            return block;
        }
        throw std::bad_alloc();
    }
}

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }

namespace FailingAllocations
{
    Scope::Scope(size_t failingSize)
    {
        t_failingSize = failingSize;
        t_failures = 0;
    }

    // Zero disarms the hook for the whole thread, whatever size an enclosing Scope had set.
    Scope::~Scope() { t_failingSize = 0; }

    size_t Scope::failures() const { return t_failures; }
}
