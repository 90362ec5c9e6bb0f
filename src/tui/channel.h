#pragma once
// An unbuffered channel: a send waits until a receiver has taken the value, so
// the sender never runs ahead of the receiver by more than one value. Closing
// wakes everyone: receivers get nothing once the channel is empty, senders
// still waiting give up.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace hv::tui {

template <class T>
class Chan {
 public:
  // True once a receiver has taken the value; false when the channel was
  // closed (or stop was requested) before that.
  bool Send(T value, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return closed_ || !slot_; })) return false;
    if (closed_) return false;
    slot_.emplace(std::move(value));
    const unsigned long long mine = ++sent_;
    cv_.notify_all();
    const bool taken = cv_.wait(lock, stop, [&] { return taken_ >= mine || closed_; });
    if (taken && taken_ >= mine) return true;
    // Not taken: withdraw it so nobody receives a value its sender gave up on.
    if (slot_ && sent_ == mine) {
      slot_.reset();
      --sent_;
      cv_.notify_all();
    }
    return taken_ >= mine;
  }

  // The next value; none once the channel is closed and empty (or stop was
  // requested while waiting).
  std::optional<T> Recv(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return closed_ || slot_.has_value(); })) return std::nullopt;
    if (!slot_) return std::nullopt;
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return out;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> slot_;
  unsigned long long sent_ = 0;
  unsigned long long taken_ = 0;
  bool closed_ = false;
};

}  // namespace hv::tui
