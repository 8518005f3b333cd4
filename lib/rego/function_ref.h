// A non-owning reference to a callable, for the evaluator's continuations:
// cheaper than std::function (no allocation) and valid while the callee runs.
//
//   void Each(rego::FunctionRef<bool(int)> k) { k(1); }
//   Each([&](int x) { return x > 0; });
#pragma once

#include <type_traits>
#include <utility>

namespace rego {

template <class F>
class FunctionRef;

template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class C, class = std::enable_if_t<!std::is_same_v<std::decay_t<C>, FunctionRef>>>
  FunctionRef(C&& c)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(&c))), call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<C>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

}  // namespace rego
