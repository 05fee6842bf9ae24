// Raw tar archives for tests: entries described field by field and written as 512-byte ustar
// headers, so archives with unusual entries (links, climbing paths, unknown types) can be built.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "shadow_git/gzip_stream.hpp"

namespace zv::testing {

struct TarEntry {
  std::string name;
  char type = '0';
  std::string data;
  std::string link;  // link target (type '2') or hard-link source (type '1')
  unsigned mode = 0644;
  unsigned long mtime = 0;
};

inline std::string tar_octal(unsigned long value, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*lo", digits, value);
  return std::string(buf) + '\0';
}

inline std::string tar_header(const TarEntry& e) {
  std::string h(512, '\0');
  h.replace(0, e.name.size(), e.name);
  h.replace(100, 8, tar_octal(e.mode, 7));
  h.replace(108, 8, tar_octal(0, 7));
  h.replace(116, 8, tar_octal(0, 7));
  h.replace(124, 12, tar_octal(e.data.size(), 11));
  h.replace(136, 12, tar_octal(e.mtime, 11));
  h.replace(148, 8, "        ");
  h[156] = e.type;
  h.replace(157, e.link.size(), e.link);
  h.replace(257, 8,
            std::string("ustar\0"
                        "00",
                        8));
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  h.replace(148, 8, tar_octal(sum, 6) + ' ');
  return h;
}

// A GNU long-name ('L') or long-link ('K') record carrying `text`.
inline std::string tar_long_record(char type, const std::string& text) {
  const std::string data = text + '\0';
  std::string out = tar_header({.name = "././@LongLink", .type = type, .data = data});
  out += data;
  out.append((512 - data.size() % 512) % 512, '\0');
  return out;
}

// The whole tar stream: each header (a name or link too long for it in a GNU long-name or
// long-link record first, the header keeping its first 99 bytes), its data padded to 512
// bytes, then two zero blocks.
inline std::string tar_bytes(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    TarEntry shortened = e;
    if (e.link.size() >= 100) {
      out += tar_long_record('K', e.link);
      shortened.link.resize(99);
    }
    if (e.name.size() >= 100) {
      out += tar_long_record('L', e.name);
      shortened.name.resize(99);
    }
    out += tar_header(shortened);
    out += e.data;
    out.append((512 - e.data.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

// Numbers too large for octal digits, in the base-256 form tar readers take (a leading 0x80).
inline std::string tar_base256(unsigned long long value, std::size_t width) {
  std::string out(width, '\0');
  out[0] = '\x80';
  for (std::size_t i = width - 1; i > 0 && value != 0; --i, value >>= 8) {
    out[i] = static_cast<char>(value & 0xff);
  }
  return out;
}

inline std::string tar_resealed(std::string header) {
  header.replace(148, 8, "        ");
  unsigned sum = 0;
  for (char c : header) sum += static_cast<unsigned char>(c);
  header.replace(148, 8, tar_octal(sum, 6) + ' ');
  return header;
}

// An old-style GNU sparse entry of `full_size` bytes whose only data is 512 bytes at its start,
// header and data.
inline std::string tar_sparse_entry(const std::string& name, unsigned long long full_size) {
  std::string h = tar_header({.name = name, .type = 'S', .data = std::string(512, 'x')});
  h.replace(257, 8, std::string("ustar  \0", 8));
  h.replace(386, 12, tar_octal(0, 11));            // first chunk: offset 0
  h.replace(398, 12, tar_octal(512, 11));          // 512 bytes
  h.replace(483, 12, tar_base256(full_size, 12));  // the full size
  return tar_resealed(h) + std::string(512, 'x');
}

// A regular-file header that claims `claimed` bytes (for data that never comes in full).
inline std::string tar_claiming_header(const std::string& name, unsigned long long claimed) {
  std::string h = tar_header({.name = name});
  h.replace(124, 12, tar_base256(claimed, 12));
  return tar_resealed(h);
}

// `bytes` deflated at level 6 with zlib's `window_bits` (-15 raw, 15 + 16 a gzip wrapper with
// `header`), `flush` ending the input.
inline std::string deflated(const std::string& bytes, int window_bits, int flush,
                            gz_header* header = nullptr) {
  z_stream s{};
  deflateInit2(&s, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  if (header != nullptr) deflateSetHeader(&s, header);
  std::string out(deflateBound(&s, bytes.size()) + 64, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  s.avail_in = static_cast<uInt>(bytes.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, flush);
  const std::size_t written = s.total_out;
  deflateEnd(&s);
  out.resize(written);
  return out;
}

// What zlib's own gzip wrapper writes for `bytes` with the engine's header (OS 255). With
// Z_SYNC_FLUSH the member is flushed but never finished: every byte inflates, yet no final block
// and no trailer follow.
inline std::string zlib_gzip(const std::string& bytes, int flush = Z_FINISH) {
  gz_header header{};
  header.os = 255;
  return deflated(bytes, 15 + 16, flush, &header);
}

// A gzip member of `bytes` whose compressed data ends where a piece of `boundary` bytes of the
// file ends, or `at` bytes into such a piece (its header names a file of the length that takes),
// then its trailer: a reader that takes the file in such pieces has all of the data without any
// of the trailer.
inline std::string gzip_data_ending_at(const std::string& bytes, std::size_t boundary,
                                       std::size_t at = 0) {
  const std::string data = deflated(bytes, -15, Z_FINISH);
  // Magic, deflate, FNAME set, time 0, extra flags 0, OS 255; then the name and its NUL.
  std::string out("\x1f\x8b\x08\x08\0\0\0\0\0\xff", 10);
  out.append((boundary + at - (out.size() + 1 + data.size()) % boundary) % boundary, 'n');
  out.push_back('\0');
  out += data;
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
  for (const std::uint32_t word : {crc, static_cast<std::uint32_t>(bytes.size())}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(word >> (8 * i)));
  }
  return out;
}

// `bytes` as one gzip member per piece, cut at each of `cuts` (ascending offsets into `bytes`),
// the members one after another as a multi-member gzip file holds them.
inline std::string zlib_gzip_members(const std::string& bytes,
                                     const std::vector<std::size_t>& cuts) {
  std::string out;
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    out += zlib_gzip(bytes.substr(from, cut - from));
    from = cut;
  }
  return out + zlib_gzip(bytes.substr(from));
}

// Where the first entry of a tar stream ends: its header and its data padded to 512 bytes.
inline std::size_t tar_first_entry_end(const std::string& tar) {
  const std::size_t size = std::stoull(tar.substr(124, 12), nullptr, 8);
  return 512 + (size + 511) / 512 * 512;
}

inline void write_gzip(const std::filesystem::path& path, const std::string& bytes) {
  auto w = GzipFileWriter::create(path);
  if (!w || !(*w)->write(bytes) || !(*w)->finish()) std::remove(path.c_str());
}

inline void write_tar_gz(const std::filesystem::path& path, const std::vector<TarEntry>& entries) {
  write_gzip(path, tar_bytes(entries));
}

}  // namespace zv::testing
