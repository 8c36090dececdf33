#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

// A function object that owns its callable and is moved, never copied, so a task may capture
// move-only payloads (owned buffers, unique pointers) and hand them on without a shared wrapper.
// Callables of up to InlineSize bytes live inside the object, so making and queueing a task
// allocates nothing; larger ones, or ones that may throw when moved, go to the heap. A callable
// that is trivially copyable is moved as plain bytes, without an indirect call.
template <typename Signature, size_t InlineSize = 56>
class MoveOnlyFunction;

template <typename R, typename... Args, size_t InlineSize>
class MoveOnlyFunction<R(Args...), InlineSize>
{
public:
    static constexpr size_t kInlineSize = InlineSize;

    MoveOnlyFunction() noexcept = default;
    MoveOnlyFunction(std::nullptr_t) noexcept {}

    template <typename F, typename Callable = std::decay_t<F>,
              typename = std::enable_if_t<!std::is_same_v<Callable, MoveOnlyFunction> &&
                                          std::is_invocable_r_v<R, Callable&, Args...>>>
    MoveOnlyFunction(F&& callable)
    {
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

    MoveOnlyFunction(const MoveOnlyFunction&) = delete;
    MoveOnlyFunction& operator=(const MoveOnlyFunction&) = delete;

    MoveOnlyFunction(MoveOnlyFunction&& other) noexcept { take(other); }

    ~MoveOnlyFunction() { reset(); }

    MoveOnlyFunction& operator=(MoveOnlyFunction&& other) noexcept
    {
        if (this != &other)
        {
            reset();
            take(other);
        }
        return *this;
    }

    MoveOnlyFunction& operator=(std::nullptr_t) noexcept
    {
        reset();
        return *this;
    }

    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, MoveOnlyFunction>>>
    MoveOnlyFunction& operator=(F&& callable)
    {
        MoveOnlyFunction made(std::forward<F>(callable));
        reset();
        take(made);
        return *this;
    }

    R operator()(Args... args)
    {
        if (_ops == nullptr)
        {
            throw std::bad_function_call();
        }
        return _ops->invoke(_storage, std::forward<Args>(args)...);
    }

    explicit operator bool() const noexcept { return _ops != nullptr; }
    friend bool operator==(const MoveOnlyFunction& function, std::nullptr_t) noexcept { return !function; }

private:
    struct Ops
    {
        R (*invoke)(void* storage, Args&&... args);
        // Leaves `from` holding nothing to destroy; null when copying `bytes` moves the callable.
        void (*move)(void* to, void* from) noexcept;
        // Null when there is nothing to destroy.
        void (*destroy)(void* storage) noexcept;
        size_t bytes;
    };

    template <typename Callable>
    static constexpr bool fitsInline()
    {
        return sizeof(Callable) <= kInlineSize && alignof(Callable) <= alignof(std::max_align_t) &&
               std::is_nothrow_move_constructible_v<Callable>;
    }

    // An empty std::function, an empty MoveOnlyFunction of another inline size or a null pointer
    // makes an empty MoveOnlyFunction, as it would make an empty std::function.
    template <typename Callable>
    static bool isEmpty(const Callable& callable)
    {
        if constexpr (std::is_pointer_v<Callable> || std::is_member_pointer_v<Callable>)
        {
            return callable == nullptr;
        }
        else if constexpr (isFunctionWrapper<Callable>::value)
        {
            return !callable;
        }
        else
        {
            return false;
        }
    }

    template <typename T>
    struct isFunctionWrapper : std::false_type
    {};
    template <typename S>
    struct isFunctionWrapper<std::function<S>> : std::true_type
    {};
    template <typename S, size_t Size>
    struct isFunctionWrapper<MoveOnlyFunction<S, Size>> : std::true_type
    {};

    template <typename Callable>
    static Callable& inlineObject(void* storage)
    {
        return *std::launder(reinterpret_cast<Callable*>(storage));
    }

    template <typename Callable>
    static Callable*& heapObject(void* storage)
    {
        return *reinterpret_cast<Callable**>(storage);
    }

    template <typename Callable>
    static constexpr bool kMovedAsBytes =
        std::is_trivially_copyable_v<Callable>&& std::is_trivially_destructible_v<Callable>;

    template <typename Callable>
    static constexpr Ops kInlineOps = {
        [](void* storage, Args&&... args) -> R {
            return std::invoke(inlineObject<Callable>(storage), std::forward<Args>(args)...);
        },
        kMovedAsBytes<Callable> ? nullptr
                                : +[](void* to, void* from) noexcept {
                                      ::new (to) Callable(std::move(inlineObject<Callable>(from)));
                                      inlineObject<Callable>(from).~Callable();
                                  },
        kMovedAsBytes<Callable> ? nullptr : +[](void* storage) noexcept { inlineObject<Callable>(storage).~Callable(); },
        sizeof(Callable),
    };

    // A heap callable moves with its pointer.
    template <typename Callable>
    static constexpr Ops kHeapOps = {
        [](void* storage, Args&&... args) -> R {
            return std::invoke(*heapObject<Callable>(storage), std::forward<Args>(args)...);
        },
        nullptr,
        [](void* storage) noexcept { delete heapObject<Callable>(storage); },
        sizeof(Callable*),
    };

    void reset() noexcept
    {
        if (_ops != nullptr)
        {
            const Ops* ops = _ops;
            _ops = nullptr;
            if (ops->destroy != nullptr)
            {
                ops->destroy(_storage);
            }
        }
    }

    void take(MoveOnlyFunction& other) noexcept
    {
        if (other._ops != nullptr)
        {
            if (other._ops->move != nullptr)
            {
                other._ops->move(_storage, other._storage);
            }
            else
            {
                std::memcpy(_storage, other._storage, other._ops->bytes);
            }
            _ops = other._ops;
            other._ops = nullptr;
        }
    }

    alignas(std::max_align_t) unsigned char _storage[kInlineSize];
    const Ops* _ops = nullptr;
};
