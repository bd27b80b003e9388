#include "shell/command_thread.hpp"

#include <pthread.h>

#include <memory>

namespace brelix::shell {

CommandThread::CommandThread() : thread_([this] { run(); }) { thread_id_ = thread_.get_id(); }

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

namespace {

// The state of one step that a caller waits for. The thread's copy of the
// work holds a Handover; when the last copy goes, run or not, the waiter is
// released.
struct WaitedStep {
  std::mutex mutex;
  std::condition_variable settled;
  bool finished = false;
  bool ran = false;
};

struct Handover {
  explicit Handover(std::shared_ptr<WaitedStep> waited) : step(std::move(waited)) {}
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;
  ~Handover() {
    {
      const std::lock_guard lock(step->mutex);
      step->finished = true;
    }
    step->settled.notify_all();
  }

  std::shared_ptr<WaitedStep> step;
};

}  // namespace

bool CommandThread::run_and_wait(const std::function<void()>& step) {
  if (std::this_thread::get_id() == thread_id_) {
    step();
    return true;
  }
  auto waited = std::make_shared<WaitedStep>();
  {
    // The step lives on this caller's stack, which stays until `finished`.
    auto handover = std::make_shared<Handover>(waited);
    post([handover, &step] {
      step();
      const std::lock_guard lock(handover->step->mutex);
      handover->step->ran = true;
    });
  }
  std::unique_lock lock(waited->mutex);
  waited->settled.wait(lock, [&] { return waited->finished; });
  return waited->ran;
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

std::size_t CommandThread::waiting() const {
  const std::lock_guard lock(mutex_);
  return queue_.size();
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
