// The thread that runs the page's commands, so that the window keeps
// painting and answering while one of them reads, writes and syncs files.
// Commands run one at a time, in the order they were handed over; their
// answers go back through the host's main thread as before. It is the
// process's one lane of work on the target roots: the content updates' local
// steps are handed over here too (run_and_wait), so the process never meets
// itself at a root's lock.
//
// Free of GTK: the window gives it the calls of the command handler.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace brelix::shell {

class CommandThread {
 public:
  CommandThread();
  // stop()
  ~CommandThread();
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  // Queues `command` behind those handed over before it.
  void post(std::function<void()> command);

  // Queues `step` like post() and waits until it has run. Returns false,
  // without running it, when the thread drops it (stop()): a caller is never
  // left waiting for a thread that is gone. On the thread itself it runs at once.
  bool run_and_wait(const std::function<void()>& step);

  // Drops the commands not yet started, waits for the one that runs and ends
  // the thread; commands posted afterwards are dropped too. Called when the
  // window's loop has ended: nobody is left to see their answers.
  void stop();

  // How many commands wait behind the running one, not yet started.
  std::size_t waiting() const;

 private:
  void run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  // Set once in the constructor, before anyone else can see the object.
  std::thread::id thread_id_;
  std::thread thread_;
};

}  // namespace brelix::shell
