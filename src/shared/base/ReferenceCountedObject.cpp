#include "shared/base/ReferenceCountedObject.h"

void ReferenceCountedObject::__add_a_reference() { _refCount.fetch_add(1); }

void ReferenceCountedObject::__release_a_reference()
{
    // Exactly one release sees the count go from 1 to 0; an over-release goes negative and
    // never deletes.
    if (_refCount.fetch_sub(1) == 1)
    {
        deleteThis();
    }
}

void ReferenceCountedObject::deleteThis() { delete this; }

int32_t ReferenceCountedObject::getRefCount() const { return _refCount.load(); }

void ReferenceCountedObject::doTracking(bool) {}
