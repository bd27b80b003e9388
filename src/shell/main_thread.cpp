#include "shell/main_thread.hpp"

#include <glib.h>

#include <thread>

namespace brelix::shell {
namespace {

std::thread::id main_thread_id;

gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void mark_main_thread() { main_thread_id = std::this_thread::get_id(); }

void on_main_thread(std::function<void()> task) {
  if (std::this_thread::get_id() == main_thread_id) {
    task();
    return;
  }
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)),
                             delete_task);
}

}  // namespace brelix::shell
