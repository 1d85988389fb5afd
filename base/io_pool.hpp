// One io_context per thread. Work placed on one of them never moves to another thread, so a
// tunnel's data path (its connection, multiplexer, streams and local sockets) runs without
// cross-thread hand-offs; tunnels are spread over the contexts in turn.
//
// The contexts exist from construction; start() gives each of a range its own thread, and a
// caller may instead run one of them itself (the process's main thread runs the first). Each
// context keeps running while idle until release().
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tw {

// Makes room in the context's table of registered sockets for `n` at once, in one run of
// allocations made now. The table keeps the records of closed sockets for reuse; left to grow
// with a burst of streams, its records would sit among the streams' own memory and keep the
// pages that memory frees from going back to the system. Costs `n` descriptors for a moment;
// stops early when they run out. Call before the context runs.
inline void reserveSockets(boost::asio::io_context& io, std::size_t n) {
  std::vector<boost::asio::ip::udp::socket> held;
  held.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    boost::asio::ip::udp::socket s(io);
    boost::system::error_code ec;
    s.open(boost::asio::ip::udp::v4(), ec);
    if (ec) break;
    held.push_back(std::move(s));
  }
}

class IoPool {
 public:
  explicit IoPool(std::size_t contexts) {
    if (contexts == 0) contexts = 1;
    for (std::size_t i = 0; i < contexts; ++i) {
      // A hint of 1: one thread runs each context, so Asio never wakes another for its work.
      auto& c = contexts_.emplace_back(std::make_unique<Context>());
      c->work.emplace(c->io.get_executor());
    }
  }
  ~IoPool() {
    release();
    join();
  }
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  std::size_t size() const { return contexts_.size(); }
  boost::asio::io_context& context(std::size_t i) { return contexts_.at(i)->io; }

  std::vector<boost::asio::any_io_executor> executors() {
    std::vector<boost::asio::any_io_executor> out;
    for (auto& c : contexts_) out.push_back(c->io.get_executor());
    return out;
  }

  // reserveSockets() for each context.
  void reserveSockets(std::size_t perContext) {
    for (auto& c : contexts_) tw::reserveSockets(c->io, perContext);
  }

  // Runs each context from `first` on on a thread of its own; a context that already has its
  // thread is left alone. Thread-safe.
  void start(std::size_t first = 0) {
    std::lock_guard lock(mu_);
    for (std::size_t i = first; i < contexts_.size(); ++i) {
      Context& c = *contexts_[i];
      if (c.thread.joinable()) continue;
      c.thread = std::thread([&c] { c.io.run(); });
    }
  }

  // Lets every context stop once it runs out of work.
  void release() {
    std::lock_guard lock(mu_);
    for (auto& c : contexts_) c->work.reset();
  }

  // Waits for the threads of start(); call after release().
  void join() {
    for (auto& c : contexts_)
      if (c->thread.joinable()) c->thread.join();
  }

 private:
  struct Context {
    boost::asio::io_context io{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread thread;
  };
  std::mutex mu_;
  std::vector<std::unique_ptr<Context>> contexts_;
};

// A strand over `ex`. Over an io_context's own executor the strand is small enough to live
// inside an any_io_executor; over an any_io_executor it is not, and every copy that Asio makes
// of it (several per read or write) would cost a heap allocation and a reference count.
inline boost::asio::any_io_executor make_io_strand(const boost::asio::any_io_executor& ex) {
  if (const auto* io = ex.target<boost::asio::io_context::executor_type>())
    return boost::asio::make_strand(*io);
  return boost::asio::make_strand(ex);
}

// Hands out executors in turn; an empty set hands out `fallback`.
class ExecutorRing {
 public:
  ExecutorRing() = default;
  explicit ExecutorRing(std::vector<boost::asio::any_io_executor> executors)
      : executors_(std::move(executors)) {}
  ExecutorRing(const ExecutorRing& o) : executors_(o.executors_) {}

  bool empty() const { return executors_.empty(); }
  boost::asio::any_io_executor next(const boost::asio::any_io_executor& fallback) {
    if (executors_.empty()) return fallback;
    return executors_[next_.fetch_add(1, std::memory_order_relaxed) % executors_.size()];
  }

 private:
  std::vector<boost::asio::any_io_executor> executors_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace tw
