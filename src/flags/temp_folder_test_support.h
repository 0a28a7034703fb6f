// For the flags module's tests: a fixture with a fresh folder per test (the
// tests' one temporary folder), removed afterwards, and a way to put a file
// in it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/temp_folder.h"

namespace kestravo {

class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::make_unique<test_support::TempFolder>("kestravo-flags");
    ASSERT_TRUE(folder_->ok()) << "no temporary folder";
    dir_ = folder_->path();
  }
  void TearDown() override { folder_.reset(); }

  // Writes the bytes to a file of that name in the folder; returns its path.
  std::string write_file(const std::string& name, const std::string& bytes) {
    return folder_->write_file(name, bytes);
  }

  std::unique_ptr<test_support::TempFolder> folder_;
  std::string dir_;
};

}  // namespace kestravo
