// One engine per data directory. Mutation windows count every change made while they are open
// as their own, which holds only while a single engine writes the workspace's data.
#pragma once

#include <filesystem>

#include "error.hpp"
#include "process/unique_fd.hpp"
#include "util/data_directory.hpp"

namespace zv {

// Takes an exclusive lock on `engine.lock` in the data directory `dir` (at `data_dir`), opened
// in the folder that was checked and never through a link at the name, without waiting. The lock
// lasts as long as the returned descriptor (the kernel drops it on any exit, kill -9 included); the
// file itself stays. Config "Another engine is using the data directory <data_dir>" when another
// process holds it; the data directory's Config refusal when it stands as a link; an Io error
// when the file cannot be opened.
Result<UniqueFd> lock_data_directory(const DataDirectory& dir,
                                     const std::filesystem::path& data_dir);

}  // namespace zv
