#include "shadow_git/tar_export.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/core.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "shadow_git/git_handles.hpp"
#include "shadow_git/gzip_stream.hpp"
#include "shadow_git/snapshot_diff.hpp"
#include "shadow_git/tree_builder.hpp"
#include "shadow_git/tree_names.hpp"

namespace zv {
namespace {

constexpr std::size_t kNameField = 100;

// Octal digits of `value`, zero-padded to `width`.
std::string octal(std::uint64_t value, int width) { return fmt::format("{:0{}o}", value, width); }

}  // namespace

std::string tar_header_block(std::string_view name, std::uint64_t size, char typeflag,
                             TarChecksumForm form) {
  std::string h(kTarBlockSize, '\0');
  h.replace(0, name.size(), name);  // callers keep names within 100 bytes
  h.replace(100, 8, std::string_view("0000644\0", 8));
  // uid and gid (108 to 123) stay NUL bytes.
  h.replace(124, 12, octal(size, 11) + '\0');
  h.replace(136, 12, std::string_view("00000000000\0", 12));
  h[156] = typeflag;
  // linkname (157 to 256) stays NUL.
  h.replace(257, 8, std::string_view("ustar  \0", 8));
  // uname, gname and the device numbers stay NUL.
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (const char c : h) sum += static_cast<unsigned char>(c);
  if (form == TarChecksumForm::SevenDigitsNul) {
    h.replace(148, 8, octal(sum, 7) + '\0');
  } else {
    h.replace(148, 8, octal(sum, 6) + '\0' + ' ');
  }
  return h;
}

std::size_t tar_padding_for(std::uint64_t size) {
  return static_cast<std::size_t>((kTarBlockSize - size % kTarBlockSize) % kTarBlockSize);
}

namespace {

// At most 100 bytes of `path`, cut back so that no UTF-8 character is split.
std::string_view name_field_prefix(std::string_view path) {
  if (path.size() <= kNameField) return path;
  std::size_t cut = kNameField;
  while (cut > 0 && (static_cast<unsigned char>(path[cut]) & 0xC0) == 0x80) --cut;
  return path.substr(0, cut);
}

}  // namespace

std::string tar_entry_headers(std::string_view path, std::uint64_t size) {
  if (path.size() <= kNameField) {
    return tar_header_block(path, size, '0', TarChecksumForm::SixDigitsNulSpace);
  }
  std::string out =
      tar_header_block("././@LongLink", path.size() + 1, 'L', TarChecksumForm::SixDigitsNulSpace);
  out.append(path);
  out.push_back('\0');
  out.append(tar_padding_for(path.size() + 1), '\0');
  out += tar_header_block(name_field_prefix(path), size, '0', TarChecksumForm::SixDigitsNulSpace);
  return out;
}

Result<std::size_t> write_tree_as_tar_gz(const ShadowRepository& repo, const std::string& tree_id,
                                         const std::filesystem::path& output) {
  const git_oid id = ZV_TRY(git::parse_tree_id(tree_id));
  return repo.with_repo([&](git_repository* r) -> Result<std::size_t> {
    const auto paths = ZV_TRY(list_tree_files(r, id));
    const auto tree = ZV_TRY(lookup_tree(r, id));
    for (const auto& path : paths) {
      // Paths with empty, "." or ".." components (possible in trees received from elsewhere)
      // would let an extractor write outside its destination.
      if (!has_only_named_components(path)) {
        return fail(ZevirodevError::InvalidOperation("Invalid path in tree: " + path));
      }
    }

    const auto out = ZV_TRY(GzipFileWriter::create(output));
    for (const auto& path : paths) {
      const auto bytes = ZV_TRY(read_blob_at_path(r, tree.get(), path));
      ZV_TRY(out->write(tar_entry_headers(path, bytes.size())));
      ZV_TRY(out->write(bytes));
      ZV_TRY(out->write_zeros(tar_padding_for(bytes.size())));
    }
    ZV_TRY(out->write_zeros(2 * kTarBlockSize));
    ZV_TRY(out->finish());
    return paths.size();
  });
}

}  // namespace zv
