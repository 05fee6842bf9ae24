// One engine per data directory. Mutation windows count every change made while they are open
// as their own, which holds only while a single engine writes the workspace's data.
#pragma once

#include <filesystem>

#include "error.hpp"
#include "process/unique_fd.hpp"

namespace zv {

// Takes an exclusive lock on `<data_dir>/engine.lock` without waiting. The lock lasts as long as
// the returned descriptor (the kernel drops it on any exit, kill -9 included); the file itself
// stays. Config "Another engine is using the data directory <data_dir>" when another process
// holds it; an Io error when the file cannot be opened.
Result<UniqueFd> lock_data_directory(const std::filesystem::path& data_dir);

}  // namespace zv
