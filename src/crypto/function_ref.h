// A non-owning reference to a callable: calling through it never allocates,
// so the steps that take one cannot throw out of the library.
#ifndef TESSEL_CRYPTO_FUNCTION_REF_H
#define TESSEL_CRYPTO_FUNCTION_REF_H

#include <memory>
#include <type_traits>
#include <utility>

namespace tessel {

template <class Signature>
class FunctionRef;

// Refers to a callable that must outlive every call made through the
// reference; taken as a parameter, a temporary lives long enough.
template <class Result, class... Args>
class FunctionRef<Result(Args...)> {
public:
    template <class Callable,
              class = std::enable_if_t<!std::is_same_v<std::decay_t<Callable>, FunctionRef>>>
    FunctionRef(Callable&& callable) noexcept  // NOLINT: converts like a function parameter should
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
          call_([](void* object, Args... args) -> Result {
              return (*static_cast<std::remove_reference_t<Callable>*>(object))(std::forward<Args>(args)...);
          }) {}

    Result operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
    void* object_;
    Result (*call_)(void*, Args...);
};

}  // namespace tessel

#endif
