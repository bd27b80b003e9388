// The worker pool that runs the content updates in a host without a runtime
// of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "commands/worker_pool.hpp"

namespace brelix {
namespace {

TEST(WorkerPool, RunsTasksSideBySideOffTheCallingThread) {
  constexpr std::size_t workers = 3;
  WorkerPool pool(workers);
  // Each task waits until every worker holds one: only a pool whose threads
  // run side by side gets past this.
  std::mutex mutex;
  std::condition_variable all_started;
  std::size_t started = 0;
  std::set<std::thread::id> threads;
  std::vector<std::future<void>> finished;
  for (std::size_t index = 0; index < workers; ++index) {
    auto done = std::make_shared<std::promise<void>>();
    finished.push_back(done->get_future());
    pool.spawn([&, done] {
      std::unique_lock lock(mutex);
      threads.insert(std::this_thread::get_id());
      ++started;
      all_started.notify_all();
      all_started.wait(lock, [&] { return started == workers; });
      done->set_value();
    });
  }
  for (auto& task : finished) task.get();
  EXPECT_EQ(threads.size(), workers);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(WorkerPool, FinishesTheQueuedTasksBeforeItGoes) {
  std::atomic<int> ran = 0;
  {
    WorkerPool pool(1);
    std::promise<void> release;
    auto released = release.get_future().share();
    pool.spawn([released] { released.wait(); });
    for (int index = 0; index < 10; ++index) pool.spawn([&] { ++ran; });
    release.set_value();
  }
  EXPECT_EQ(ran, 10);
}

}  // namespace
}  // namespace brelix
