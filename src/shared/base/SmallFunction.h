/*
 * Wraps a callable of one signature behind a table of four function pointers, so the wrapper's
 * type is the same whatever it holds. The converting constructor puts the object, or a pointer to
 * it, in _storage and points _ops at the matching table; calls, copies, moves and destruction then
 * go through that table. A null _ops means that nothing is held and _storage must not be read.
 * Assignments are built from reset and take, in that order.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

// A copyable function object like std::function, but one that keeps callables of up to
// kInlineSize bytes inside itself. std::function keeps only trivially copyable callables of 16
// bytes inline, so a task capturing `this` and a reference-counted buffer costs an allocation;
// here it does not. Larger callables, or ones that may throw when moved, go to the heap.
template <typename Signature>
class SmallFunction;

template <typename R, typename... Args>
class SmallFunction<R(Args...)>
{
public:
    // With 8-byte pointers and 16-byte maximum alignment, this and _ops make an object of 64
    // bytes. A callable of 56 bytes can stay inline, while one of 57 goes to the heap.
    static constexpr size_t kInlineSize = 56;

    SmallFunction() noexcept = default;
    SmallFunction(std::nullptr_t) noexcept {}

    // The type check keeps this template out of copying: for a non-const SmallFunction it would
    // match better than the copy constructor. Invocability is tested on an lvalue because the
    // stored object is called as one.
    template <typename F, typename Callable = std::decay_t<F>,
              typename = std::enable_if_t<!std::is_same_v<Callable, SmallFunction> &&
                                          std::is_invocable_r_v<R, Callable&, Args...>>>
    SmallFunction(F&& callable)
    {
        static_assert(std::is_copy_constructible_v<Callable>, "a SmallFunction is copied like std::function");
        if (isEmpty(callable))
        {
            return;
        }
        if constexpr (fitsInline<Callable>())
        {
            ::new (static_cast<void*>(_storage)) Callable(std::forward<F>(callable));
            _ops = &kInlineOps<Callable>;
        }
        else
        {
            *reinterpret_cast<Callable**>(_storage) = new Callable(std::forward<F>(callable));
            _ops = &kHeapOps<Callable>;
        }
    }

    SmallFunction(const SmallFunction& other)
    {
        if (other._ops != nullptr)
        {
            other._ops->copy(_storage, other._storage);
            _ops = other._ops;
        }
    }

    SmallFunction(SmallFunction&& other) noexcept { take(other); }

    ~SmallFunction() { reset(); }

    SmallFunction& operator=(const SmallFunction& other)
    {
        if (this != &other)
        {
            // Copying may allocate or throw, so it comes before reset; a failed copy leaves the
            // current callable in place.
            SmallFunction copy(other);
            reset();
            take(copy);
        }
        return *this;
    }

    SmallFunction& operator=(SmallFunction&& other) noexcept
    {
        if (this != &other)
        {
            reset();
            take(other);
        }
        return *this;
    }

    SmallFunction& operator=(std::nullptr_t) noexcept
    {
        reset();
        return *this;
    }

    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, SmallFunction>>>
    SmallFunction& operator=(F&& callable)
    {
        // The new callable is complete before the old one is dropped, so a throw changes nothing
        // here.
        SmallFunction made(std::forward<F>(callable));
        reset();
        take(made);
        return *this;
    }

    R operator()(Args... args) const
    {
        if (_ops == nullptr)
        {
            throw std::bad_function_call();
        }
        // Calling is const as in std::function, yet the stored callable may change its own state,
        // hence the cast.
        return _ops->invoke(const_cast<unsigned char*>(_storage), std::forward<Args>(args)...);
    }

    explicit operator bool() const noexcept { return _ops != nullptr; }
    friend bool operator==(const SmallFunction& function, std::nullptr_t) noexcept { return !function; }

private:
    struct Ops
    {
        // Parameters passed by value travel as rvalue references, which saves a further move on
        // the way to the callable.
        R (*invoke)(void* storage, Args&&... args);
        void (*copy)(void* to, const void* from);
        // Leaves `from` holding nothing to destroy.
        void (*move)(void* to, void* from) noexcept;
        void (*destroy)(void* storage) noexcept;
    };

    // The nothrow condition is needed because take and the move operations are noexcept: a
    // callable that threw while moving would end the program.
    template <typename Callable>
    static constexpr bool fitsInline()
    {
        return sizeof(Callable) <= kInlineSize && alignof(Callable) <= alignof(std::max_align_t) &&
               std::is_nothrow_move_constructible_v<Callable>;
    }

    // An empty std::function or a null pointer makes an empty SmallFunction, as it would make
    // an empty std::function.
    template <typename Callable>
    static bool isEmpty(const Callable& callable)
    {
        if constexpr (std::is_pointer_v<Callable> || std::is_member_pointer_v<Callable>)
        {
            return callable == nullptr;
        }
        else if constexpr (isStdFunction<Callable>::value)
        {
            return !callable;
        }
        else
        {
            return false;
        }
    }

    template <typename T>
    struct isStdFunction : std::false_type
    {};
    template <typename S>
    struct isStdFunction<std::function<S>> : std::true_type
    {};

    template <typename Callable>
    static Callable& inlineObject(void* storage)
    {
        // The storage is declared as bytes, so launder is needed to reach the object that
        // placement new built there.
        return *std::launder(reinterpret_cast<Callable*>(storage));
    }

    template <typename Callable>
    static Callable*& heapObject(void* storage)
    {
        return *reinterpret_cast<Callable**>(storage);
    }

    template <typename Callable>
    static constexpr Ops kInlineOps = {
        [](void* storage, Args&&... args) -> R {
            return std::invoke(inlineObject<Callable>(storage), std::forward<Args>(args)...);
        },
        [](void* to, const void* from) { ::new (to) Callable(inlineObject<Callable>(const_cast<void*>(from))); },
        [](void* to, void* from) noexcept {
            ::new (to) Callable(std::move(inlineObject<Callable>(from)));
            // The move also ends the source object's life, so take must clear the source's _ops or
            // the object would be destroyed twice.
            inlineObject<Callable>(from).~Callable();
        },
        [](void* storage) noexcept { inlineObject<Callable>(storage).~Callable(); },
    };

    template <typename Callable>
    static constexpr Ops kHeapOps = {
        [](void* storage, Args&&... args) -> R {
            return std::invoke(*heapObject<Callable>(storage), std::forward<Args>(args)...);
        },
        [](void* to, const void* from) {
            heapObject<Callable>(to) = new Callable(*heapObject<Callable>(const_cast<void*>(from)));
        },
        [](void* to, void* from) noexcept {
            // A heap callable moves by handing over its pointer; its own move constructor is not
            // called and may therefore throw.
            heapObject<Callable>(to) = heapObject<Callable>(from);
            heapObject<Callable>(from) = nullptr;
        },
        [](void* storage) noexcept { delete heapObject<Callable>(storage); },
    };

    void reset() noexcept
    {
        if (_ops != nullptr)
        {
            const Ops* ops = _ops;
            // Cleared before the destructor runs, so code reached from that destructor sees an
            // empty function.
            _ops = nullptr;
            ops->destroy(_storage);
        }
    }

    // Expects this object to be empty: anything still held would be overwritten without being
    // destroyed. When other is empty, nothing changes.
    void take(SmallFunction& other) noexcept
    {
        if (other._ops != nullptr)
        {
            other._ops->move(_storage, other._storage);
            _ops = other._ops;
            other._ops = nullptr;
        }
    }

    // Left uninitialised; its bytes have meaning only while _ops is set.
    alignas(std::max_align_t) unsigned char _storage[kInlineSize];
    const Ops* _ops = nullptr;
};
