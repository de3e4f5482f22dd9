#pragma once

// A callback made of a context pointer and a function pointer. Every callback the runtime takes
// has this form, so a callback is two words, copies trivially and never allocates.
namespace zelkor {

template <typename R, typename... Args>
struct Delegate {
    using Func = R (*)(void* ctx, Args... args);
    void* ctx = nullptr;
    Func func = nullptr;

    constexpr Delegate() = default;
    constexpr Delegate(void* c, Func f) : ctx(c), func(f) {}

    // Binds a member function of `obj`: Delegate<int, int>::bind<&Foo::bar>(foo).
    template <auto Method, typename T>
    static Delegate bind(T* obj) {
        return Delegate(obj, [](void* c, Args... args) -> R {
            return (static_cast<T*>(c)->*Method)(args...);
        });
    }

    explicit operator bool() const { return func != nullptr; }
    R operator()(Args... args) const { return func(ctx, args...); }
};

}  // namespace zelkor
