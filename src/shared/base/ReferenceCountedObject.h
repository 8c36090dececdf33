#pragma once

#include <atomic>
#include <cstdint>

// Base of objects that several threads hold at once. A new object has no reference: its
// creator adds the first, and the release that brings the count back to 0 runs deleteThis().
class ReferenceCountedObject
{
public:
    ReferenceCountedObject() = default;
    virtual ~ReferenceCountedObject() = default;

    ReferenceCountedObject(const ReferenceCountedObject&) = delete;
    ReferenceCountedObject& operator=(const ReferenceCountedObject&) = delete;

    virtual void __add_a_reference();
    virtual void __release_a_reference();

    // Deletes the object; pooled objects override it to recycle themselves instead.
    virtual void deleteThis();

    virtual int32_t getRefCount() const;

    // A hook for reference tracking; nothing is tracked by default.
    virtual void doTracking(bool on);

private:
    std::atomic<int32_t> _refCount{0};
};
