#include "shell/command_thread.hpp"

#include <pthread.h>

namespace brelix::shell {

CommandThread::CommandThread() : thread_([this] { run(); }) {}

CommandThread::~CommandThread() { stop(); }

void CommandThread::post(std::function<void()> command) {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) {
      return;
    }
    queue_.push_back(std::move(command));
  }
  wake_.notify_one();
}

void CommandThread::stop() {
  std::deque<std::function<void()>> dropped;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_one();
  if (thread_.joinable()) {
    thread_.join();
  }
  // `dropped` goes here, on the stopping thread: what the commands hold (the
  // page's reply handles) is released where the host expects it.
}

void CommandThread::run() {
  pthread_setname_np(pthread_self(), "brelix-commands");
  while (true) {
    std::function<void()> command;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) {
        return;
      }
      command = std::move(queue_.front());
      queue_.pop_front();
    }
    command();
  }
}

}  // namespace brelix::shell
