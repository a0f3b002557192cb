/*
 * Gives each test a folder of its own under the system's temporary directory, with helpers to
 * write and read whole files as raw bytes.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace png2jpg {

/// A fresh directory per test, removed with everything in it afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ =
        std::filesystem::temp_directory_path() /
        ("png2jpg-test-" + std::to_string(random()) + std::to_string(random()));
    // False if the folder already exists, so a name clash fails the test instead of sharing files.
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path Put(const std::string& name, const std::string& bytes) {
    const std::filesystem::path path = dir_ / std::filesystem::u8path(name);
    // The temporary stream closes at the end of this statement, so the bytes are written before
    // the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static std::string Get(const std::filesystem::path& path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in),
            std::istreambuf_iterator<char>()};
  }

  std::filesystem::path dir_;
};

}  // namespace png2jpg
