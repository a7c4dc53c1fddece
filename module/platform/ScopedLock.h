#pragma once

#include <mutex>
#include <type_traits>

// How a guard takes and gives back what it holds: the target's Lock() and Unlock(). A
// target with other names (a transaction's begin and end) brings its own calls.
struct LockUnlockCalls {
  template <typename T>
  static auto Take(T& target) {
    return target.Lock();
  }
  template <typename T>
  static auto Give(T& target) {
    return target.Unlock();
  }
};

// Holds a lock for a scope and gives it back when the scope ends, whichever way the call
// leaves. The code of taking it is kept: 0 when taken, as the PKCS#11 and IPC codes both
// say; a lock whose Lock() returns nothing is always taken. A lock that was not taken
// is not given back, and no target at all counts as taken with nothing to give back.
template <typename T, typename Calls = LockUnlockCalls>
class ScopedLock {
 public:
  // Holds nothing until Lock or Adopt.
  ScopedLock() = default;
  explicit ScopedLock(T* target) { Lock(target); }
  explicit ScopedLock(T& target) { Lock(&target); }
  // Takes over a lock the caller has already taken.
  ScopedLock(T* target, std::adopt_lock_t) : target_(target) {}
  ~ScopedLock() { Unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

  // Takes the target's lock, after giving back any held before; the code of taking it.
  unsigned long Lock(T* target) {
    Unlock();
    result_ = 0;
    if (target == nullptr) return result_;
    if constexpr (std::is_void_v<decltype(Calls::Take(*target))>) {
      Calls::Take(*target);
    } else {
      result_ = static_cast<unsigned long>(Calls::Take(*target));
    }
    if (result_ == 0) target_ = target;
    return result_;
  }

  // Gives the lock back before the scope ends; the code of giving it back (0 when
  // nothing was held or the target's give-back returns nothing).
  unsigned long Unlock() {
    T* target = target_;
    target_ = nullptr;
    if (target == nullptr) return 0;
    if constexpr (std::is_void_v<decltype(Calls::Give(*target))>) {
      Calls::Give(*target);
      return 0;
    } else {
      return static_cast<unsigned long>(Calls::Give(*target));
    }
  }

  // Lets go of the target without giving the lock back, for a target deleted before
  // the scope ends.
  void Forget() { target_ = nullptr; }

  unsigned long Result() const { return result_; }
  bool Held() const { return target_ != nullptr; }

 private:
  T* target_ = nullptr;
  unsigned long result_ = 0;
};
