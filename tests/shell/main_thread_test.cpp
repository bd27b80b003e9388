// Work handed to the main thread runs there and nowhere else, whether or not
// a loop runs the default GLib context at the moment it is handed over.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shell/main_thread.hpp"

namespace brelix::shell {
namespace {

// Runs what is queued on the default context, on this thread.
void run_pending_main_thread_work() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// The state of a loop that has not started yet, or has just returned: nobody
// owns the default context. A task handed over from another thread then must
// wait for the main thread, not run on the thread that handed it over.
TEST(MainThread, WorkFromAnotherThreadWaitsForTheMainThreadWhileNobodyRunsTheLoop) {
  mark_main_thread();
  const std::thread::id main_thread = std::this_thread::get_id();
  std::atomic<bool> ran = false;
  std::thread::id ran_on;
  std::thread other([&] {
    on_main_thread([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
  });
  other.join();
  EXPECT_FALSE(ran) << "the task ran on the thread that handed it over";

  run_pending_main_thread_work();
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran_on, main_thread);
}

TEST(MainThread, AWaitingCallerGetsItsTaskRunOnTheMainThread) {
  mark_main_thread();
  const std::thread::id main_thread = std::this_thread::get_id();
  std::thread::id ran_on;
  std::atomic<bool> answered = false;
  bool result = false;
  std::thread caller([&] {
    result = run_on_main_thread_and_wait([&] { ran_on = std::this_thread::get_id(); });
    answered = true;
  });
  while (!answered) g_main_context_iteration(nullptr, FALSE);
  caller.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(ran_on, main_thread);
}

// Last in this file: the end of the loop is for good.
TEST(MainThread, OnceTheLoopHasEndedQueuedWorkIsDroppedAndWaitersAreReleased) {
  mark_main_thread();
  std::atomic<int> ran = 0;
  std::thread before([&] { on_main_thread([&] { ++ran; }); });
  before.join();
  main_loop_ended();

  bool waited = true;
  std::thread after([&] {
    on_main_thread([&] { ++ran; });
    waited = run_on_main_thread_and_wait([&] { ++ran; });
  });
  after.join();
  run_pending_main_thread_work();
  EXPECT_FALSE(waited);
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace brelix::shell
