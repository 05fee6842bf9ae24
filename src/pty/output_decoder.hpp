// Turns a terminal's output, read in chunks, into text. A UTF-8 character split between two reads
// is carried over whole to the next chunk instead of becoming two replacement characters; bytes
// that really are invalid still become U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zv {

class OutputDecoder {
 public:
  // Decodes the carried bytes followed by `chunk`; a trailing incomplete but valid UTF-8 prefix
  // (at most 3 bytes) is kept for the next call. May return an empty text.
  std::string decode(std::string_view chunk);

  // Decodes whatever is still carried (as U+FFFD) and forgets it.
  std::string finish();

  std::size_t carried() const { return carry_.size(); }

 private:
  std::string carry_;
};

// The length of the longest suffix of `bytes` that is an incomplete but valid start of a UTF-8
// character (0 to 3).
std::size_t incomplete_utf8_suffix(std::string_view bytes);

}  // namespace zv
