// The extended attributes of a file as a test sees them, read and set by path (a link at the
// path is not followed).
#pragma once

#include <sys/xattr.h>

#include <filesystem>
#include <map>
#include <string>

namespace zv::testing_support {

// Every attribute of the entry at `path` this process can see, by name.
inline std::map<std::string, std::string> attributes_of(const std::filesystem::path& path) {
  std::map<std::string, std::string> found;
  std::string names(65536, '\0');
  const ssize_t listed = ::llistxattr(path.c_str(), names.data(), names.size());
  if (listed < 0) return found;
  names.resize(static_cast<std::size_t>(listed));
  for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const std::string name = names.c_str() + at;
    std::string value(65536, '\0');
    const ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    value.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    found[name] = n < 0 ? "<unreadable>" : value;
  }
  return found;
}

// Sets one attribute: whether the kernel took it.
inline bool set_attribute(const std::filesystem::path& path, const std::string& name,
                          const std::string& value) {
  return ::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
}

}  // namespace zv::testing_support
