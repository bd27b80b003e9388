/*
 * Each thread loops in run, taking tasks from one shared deque under one mutex. spawn appends a
 * task and wakes one thread; the destructor sets stopping_, wakes all threads and joins them.
 */
#include "commands/worker_pool.hpp"

namespace brelix {

WorkerPool::WorkerPool(std::size_t thread_count) {
  for (std::size_t index = 0; index < thread_count; ++index) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void WorkerPool::spawn(std::function<void()> task) {
  {
    const std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void WorkerPool::run() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // The queue is empty here only when stopping_ is set, so threads exit only once the queue is
      // drained.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace brelix
