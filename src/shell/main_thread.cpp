#include "shell/main_thread.hpp"

#include <glib.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace brelix::shell {
namespace {

std::thread::id main_thread_id;

// Guards `loop_over` and the state of every waited-for task.
std::mutex loop_mutex;
std::condition_variable task_finished;
bool loop_over = false;

bool loop_has_ended() {
  const std::lock_guard lock(loop_mutex);
  return loop_over;
}

gboolean run_task(gpointer data) {
  if (!loop_has_ended()) {
    (*static_cast<std::function<void()>*>(data))();
  }
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// A task that another thread waits for. Once the waiter has given it up it
// must not run: it refers to the waiter's stack.
struct WaitedTask {
  enum class State { queued, running, done, given_up };
  State state = State::queued;
};

}  // namespace

void mark_main_thread() { main_thread_id = std::this_thread::get_id(); }

void on_main_thread(std::function<void()> task) {
  if (std::this_thread::get_id() == main_thread_id) {
    task();
    return;
  }
  // Always queued on the default context, never run here: that context may
  // have no owner (before the loop starts, or after it returned and before
  // main_loop_ended()), and g_main_context_invoke would then run the task on
  // this thread.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_task, new std::function<void()>(std::move(task)), delete_task);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

bool run_on_main_thread_and_wait(const std::function<void()>& task) {
  if (std::this_thread::get_id() == main_thread_id) {
    task();
    return true;
  }
  if (loop_has_ended()) {
    return false;
  }
  auto waited = std::make_shared<WaitedTask>();
  on_main_thread([waited, &task] {
    {
      const std::lock_guard lock(loop_mutex);
      if (waited->state == WaitedTask::State::given_up) {
        return;
      }
      waited->state = WaitedTask::State::running;
    }
    task();
    {
      const std::lock_guard lock(loop_mutex);
      waited->state = WaitedTask::State::done;
    }
    task_finished.notify_all();
  });
  std::unique_lock lock(loop_mutex);
  // A task that is already running finishes: only the main thread ends the
  // loop, and it is busy with the task.
  task_finished.wait(lock, [&] {
    return waited->state == WaitedTask::State::done || (loop_over && waited->state == WaitedTask::State::queued);
  });
  if (waited->state == WaitedTask::State::done) {
    return true;
  }
  waited->state = WaitedTask::State::given_up;
  return false;
}

void main_loop_ended() {
  {
    const std::lock_guard lock(loop_mutex);
    loop_over = true;
  }
  task_finished.notify_all();
}

}  // namespace brelix::shell
