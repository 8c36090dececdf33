#pragma once

#include <cstddef>
#include <utility>

// How a ReferencePtr takes and gives back a reference: by default the two calls of
// ReferenceCountedObject.
struct ReferenceCountedCalls
{
    template <typename T>
    static void add(T* object)
    {
        object->__add_a_reference();
    }
    template <typename T>
    static void release(T* object)
    {
        object->__release_a_reference();
    }
};

// An owning reference to a ReferenceCountedObject (or anything whose two reference calls Calls
// names): it holds one reference for as long as it lives, so no exit path has to remember a release.
template <typename T, typename Calls = ReferenceCountedCalls>
class ReferencePtr
{
public:
    ReferencePtr() = default;
    ReferencePtr(std::nullptr_t) {}
    // Takes a new reference on the object.
    explicit ReferencePtr(T* object) : _object(object)
    {
        if (_object != nullptr)
        {
            Calls::add(_object);
        }
    }
    // Takes over a reference the caller already holds.
    static ReferencePtr adopt(T* object)
    {
        ReferencePtr reference;
        reference._object = object;
        return reference;
    }

    ReferencePtr(const ReferencePtr& other) : ReferencePtr(other._object) {}
    ReferencePtr(ReferencePtr&& other) noexcept : _object(std::exchange(other._object, nullptr)) {}
    template <typename U>
    ReferencePtr(ReferencePtr<U, Calls>&& other) noexcept : _object(other.release())
    {}
    template <typename U>
    ReferencePtr(const ReferencePtr<U, Calls>& other) : ReferencePtr(other.get())
    {}
    ReferencePtr& operator=(ReferencePtr other) noexcept
    {
        std::swap(_object, other._object);
        return *this;
    }
    ~ReferencePtr() { reset(); }

    void reset()
    {
        if (T* object = std::exchange(_object, nullptr))
        {
            Calls::release(object);
        }
    }
    // Gives the held reference to the caller, who must release it.
    [[nodiscard]] T* release() { return std::exchange(_object, nullptr); }

    T* get() const { return _object; }
    T* operator->() const { return _object; }
    T& operator*() const { return *_object; }
    explicit operator bool() const { return _object != nullptr; }
    friend bool operator==(const ReferencePtr& a, const ReferencePtr& b) { return a._object == b._object; }
    friend bool operator==(const ReferencePtr& a, std::nullptr_t) { return a._object == nullptr; }

private:
    T* _object = nullptr;
};

// A new reference to `object`, typed.
template <typename T>
ReferencePtr<T> makeReference(T* object)
{
    return ReferencePtr<T>(object);
}

// A new object, held by its first reference.
template <typename T, typename... Args>
ReferencePtr<T> makeReferenced(Args&&... args)
{
    return ReferencePtr<T>(new T(std::forward<Args>(args)...));
}
