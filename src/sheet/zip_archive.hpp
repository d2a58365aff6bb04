#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "common/error.hpp"

namespace pricing::sheet {

// How much a zip file may unpack to. A zip entry of a few kilobytes can hold gigabytes of zeros: the
// bytes unpacked are counted as they come out, against the sum of every entry read, so such a file
// is refused once it passes the cap, whatever its directory claims, before its bytes take memory.
struct ZipLimits {
  uint64_t unpackedBytes = 512ull << 20;  // of all the entries read, together
  size_t entries = 10000;                 // in the zip's directory
};

// Whether bytes start as a zip file does (a local file header: "PK\3\4"); an .xlsx is one.
inline bool looksLikeZip(std::string_view bytes) { return bytes.starts_with(std::string_view("PK\x03\x04", 4)); }

// A zip file held in memory, read through minizip. Owns the minizip handle; the bytes are the
// caller's and must outlive it. Not thread-safe.
class ZipArchive {
 public:
  // Errors: "不是有效的 zip 文件" (minizip cannot read its directory), "zip 文件的条目超过 N 个".
  static Result<ZipArchive> open(std::string_view bytes, const ZipLimits& limits = {});
  ~ZipArchive();
  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;

  // Whether the zip holds an entry of that name (ASCII case aside, as the entry names in an .xlsx are).
  bool has(std::string_view name);

  // Hands the unpacked bytes of the named entry to `sink`, a piece at a time; a failure of the
  // sink stops the read and is returned. Errors: "zip 文件缺少 NAME", "zip 文件中 NAME 已损坏"
  // (bad compressed data or checksum), "zip 文件解压后超过 N MiB" (the cap, see ZipLimits).
  using Sink = std::function<Status(std::string_view piece)>;
  Status read(std::string_view name, const Sink& sink);

 private:
  struct State;
  explicit ZipArchive(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pricing::sheet
