#pragma once
// ArmedScopeGuard: runs its action when the scope is left, unless it was disarmed first. The action
// must not throw; the destructor never does.

#include <utility>

namespace vmkiln::base {

template <class F>
class ArmedScopeGuard {
 public:
  explicit ArmedScopeGuard(F f) : action(std::move(f)) {}
  ArmedScopeGuard(const ArmedScopeGuard&) = delete;
  ArmedScopeGuard& operator=(const ArmedScopeGuard&) = delete;
  ~ArmedScopeGuard() {
    if (armed) action();
  }
  void Disarm() { armed = false; }

 private:
  F action;
  bool armed = true;
};

}  // namespace vmkiln::base
