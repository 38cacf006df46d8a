#pragma once
// A value behind a named lock that remembers a holder who left by an
// exception: from then on the lock is "poisoned" and every later holder fails
// with the lock's name, until someone takes it clearing the mark.

#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace host {

// Thrown by a lock found poisoned; its text is the lock's name.
class PoisonedLock : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <class T>
class Guarded {
 public:
  template <class... A>
  explicit Guarded(std::string_view name, A&&... args) : name_(name), value_(std::forward<A>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Hold {
   public:
    Hold(Hold&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      // Leaving the scope by an exception leaves the value in doubt.
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    Hold(Guarded* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Throws PoisonedLock when an earlier holder left by an exception.
  Hold lock() {
    std::unique_lock lock(mu_);
    if (poisoned_) throw PoisonedLock(name_);
    return Hold(this, std::move(lock));
  }

  // Takes the lock whatever its state and clears the mark; `was_poisoned`
  // tells whether there was one.
  Hold lock_clearing(bool& was_poisoned) {
    std::unique_lock lock(mu_);
    was_poisoned = std::exchange(poisoned_, false);
    return Hold(this, std::move(lock));
  }

  const std::string& name() const { return name_; }
  bool poisoned() {
    std::lock_guard lock(mu_);
    return poisoned_;
  }

 private:
  std::string name_;
  std::mutex mu_;
  bool poisoned_ = false;
  T value_;
};

// The text of a caught exception; "non-string panic payload" for anything
// that is not a std::exception. Call only inside a catch block.
std::string current_fault_text();

}  // namespace host
