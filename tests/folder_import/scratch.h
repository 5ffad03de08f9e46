#pragma once
// A scratch folder removed at the end of a test, and small file helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/crypto.h"
#include "common/files.h"
#include "platform/fs.h"

namespace arvendo::test {

struct Scratch {
  explicit Scratch(const std::string& tag)
      : root(std::filesystem::temp_directory_path() / ("arvendo-folder-" + tag + "-" + random_hex(8))) {
    std::filesystem::create_directories(root);
  }
  ~Scratch() {
    std::error_code ignored;
    remove_tree(root, ignored);  // any depth, into no link
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  static void write(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
  }

  std::filesystem::path root;
};

}  // namespace arvendo::test
