/*
 * Lends connections through leases whose destructor hands them back, so a caller returns one by
 * letting its lease go out of scope. Connections are opened on demand and kept idle for the next
 * taker. One mutex guards the idle list and the count of open connections, and the pool has to
 * outlive its leases.
 */
#pragma once
// A bounded set of open connections shared by the request threads: a
// thread takes one, waiting while all are in use, and gives it back.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "quaverly/result.hpp"

namespace quaverly::service {

template <class Conn>
class Pool {
 public:
  using Open = std::function<Result<std::unique_ptr<Conn>>()>;
  Pool(std::size_t size, Open open) : size_(size == 0 ? 1 : size), open_(std::move(open)) {}

  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
    // The emptied lease loses its pool pointer, so only the new one gives the connection back.
    Lease(Lease&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)), broken_(other.broken_) {
      other.pool_ = nullptr;
    }
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_ != nullptr) pool_->give_back(std::move(conn_), broken_);
    }
    Conn& operator*() { return *conn_; }
    Conn* operator->() { return conn_.get(); }
    // A connection that failed under us is closed instead of reused.
    void broken() { broken_ = true; }

   private:
    Pool* pool_;
    std::unique_ptr<Conn> conn_;
    bool broken_ = false;
  };

  Result<Lease> take() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !idle_.empty() || open_count_ < size_; });
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
    // The place is counted before the lock is released, so the limit holds while a slow open
    // blocks nobody else. A failed open returns the place.
    ++open_count_;
    lock.unlock();
    auto opened = open_();
    if (!opened.ok()) {
      std::lock_guard again(mutex_);
      --open_count_;
      cv_.notify_one();
      return Failure{opened.error()};
    }
    return Lease(this, std::move(opened.value()));
  }

 private:
  void give_back(std::unique_ptr<Conn> conn, bool broken) {
    std::lock_guard lock(mutex_);
    // Dropping the connection frees its place, so the thread woken below can open a new one.
    if (broken || !conn) {
      --open_count_;
    } else {
      idle_.push_back(std::move(conn));
    }
    cv_.notify_one();
  }

  std::size_t size_;
  Open open_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::size_t open_count_ = 0;
};

}  // namespace quaverly::service
