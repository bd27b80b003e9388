// Moves work to the thread of the default GLib main context, where GTK and
// WebKit may be called.
#pragma once

#include <functional>

namespace brelix::shell {

// Remembers the calling thread as the main thread; call once before the loop.
void mark_main_thread();

// Runs `task` now when called on the main thread, else queues it for the main
// loop. A task queued after the loop has ended never runs.
void on_main_thread(std::function<void()> task);

}  // namespace brelix::shell
