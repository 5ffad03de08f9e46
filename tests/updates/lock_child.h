#pragma once
// The child that takes the update lock of a folder and holds it until its
// input ends (update_lock_child), started and waited for until it says so.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/utf.h"
#include "platform/process.h"

namespace arvendo::testing {

struct LockHolder {
  Process process;
  std::string first_line;  // "locked" once it holds the lock
};

// Returns once the child has written its first line (or after 30 s, with
// whatever it wrote).
inline LockHolder start_lock_holder(const std::filesystem::path& folder) {
  auto said = std::make_shared<std::string>();
  auto mutex = std::make_shared<std::mutex>();
  auto changed = std::make_shared<std::condition_variable>();
  ProcessOptions options;
  options.args = {UPDATE_LOCK_CHILD, utf8_from_path(folder)};
  options.keep_input_open = true;
  options.on_output = [=](std::string_view chunk) {
    std::lock_guard lock(*mutex);
    said->append(chunk);
    changed->notify_all();
  };
  LockHolder holder{Process::start(options), {}};
  std::unique_lock lock(*mutex);
  changed->wait_for(lock, std::chrono::seconds(30), [&] { return said->find('\n') != std::string::npos; });
  holder.first_line = said->substr(0, said->find_first_of("\r\n"));
  return holder;
}

}  // namespace arvendo::testing
