// Moves work to the thread of the default GLib main context, where GTK, GDK,
// GIO's launching and WebKit may be called. The main thread never waits for
// another thread; other threads may wait for it while its loop runs.
#pragma once

#include <functional>

namespace brelix::shell {

// Remembers the calling thread as the main thread; call once before the loop.
void mark_main_thread();

// Runs `task` now when called on the main thread, else queues it for the main
// loop. A task still queued when the loop ends never runs.
void on_main_thread(std::function<void()> task);

// Runs `task` on the main thread and waits until it has run; on the main
// thread it runs at once. Returns false, without running it, once the loop
// has ended: a task the loop did not reach before its end is given up, so the
// caller never waits for a loop that is gone.
bool run_on_main_thread_and_wait(const std::function<void()>& task);

// Called on the main thread when its loop has returned: from now on queued
// tasks are dropped and every waiting caller is released.
void main_loop_ended();

}  // namespace brelix::shell
