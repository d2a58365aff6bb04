#include "sheet/zip_archive.hpp"

#include <unzip.h>

#include <algorithm>
#include <string>
#include <vector>

namespace pricing::sheet {

namespace {

// The zip's bytes as the "file" minizip reads through its I/O functions: the body is already in
// memory, and never goes to disk.
struct MemoryFile {
  std::string_view bytes;
  uint64_t at = 0;
};

voidpf openMemory(voidpf opaque, const void*, int) { return opaque; }

uLong readMemory(voidpf, voidpf stream, void* buf, uLong size) {
  auto* f = static_cast<MemoryFile*>(stream);
  const uint64_t left = f->at < f->bytes.size() ? f->bytes.size() - f->at : 0;
  const uLong n = static_cast<uLong>(std::min<uint64_t>(size, left));
  std::copy_n(f->bytes.data() + f->at, n, static_cast<char*>(buf));
  f->at += n;
  return n;
}

uLong writeMemory(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T tellMemory(voidpf, voidpf stream) { return static_cast<MemoryFile*>(stream)->at; }

long seekMemory(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* f = static_cast<MemoryFile*>(stream);
  uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = f->at; break;
    case ZLIB_FILEFUNC_SEEK_END: base = f->bytes.size(); break;
    default: return -1;
  }
  if (offset > f->bytes.size() || base > f->bytes.size() - offset) return -1;
  f->at = base + offset;
  return 0;
}

int closeMemory(voidpf, voidpf) { return 0; }
int errorMemory(voidpf, voidpf) { return 0; }

struct UnzipCloser {
  void operator()(void* z) const { unzClose(z); }
};
using UnzipHandle = std::unique_ptr<void, UnzipCloser>;

}  // namespace

struct ZipArchive::State {
  MemoryFile file;  // minizip keeps a pointer to it: it lives as long as the handle
  UnzipHandle zip;
  ZipLimits limits;
  uint64_t unpacked = 0;
};

ZipArchive::ZipArchive(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipArchive::~ZipArchive() = default;
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;

Result<ZipArchive> ZipArchive::open(std::string_view bytes, const ZipLimits& limits) {
  auto state = std::make_unique<State>();
  state->file.bytes = bytes;
  state->limits = limits;
  zlib_filefunc64_def io{};
  io.zopen64_file = openMemory;
  io.zread_file = readMemory;
  io.zwrite_file = writeMemory;
  io.ztell64_file = tellMemory;
  io.zseek64_file = seekMemory;
  io.zclose_file = closeMemory;
  io.zerror_file = errorMemory;
  io.opaque = &state->file;
  // minizip hands the "file name" only to openMemory, which ignores it.
  state->zip.reset(unzOpen2_64("memory", &io));
  if (!state->zip) return fail("不是有效的 zip 文件");
  unz_global_info64 info{};
  if (unzGetGlobalInfo64(state->zip.get(), &info) != UNZ_OK) return fail("不是有效的 zip 文件");
  if (info.number_entry > limits.entries) return fail("zip 文件的条目超过 " + std::to_string(limits.entries) + " 个");
  return ZipArchive(std::move(state));
}

bool ZipArchive::has(std::string_view name) {
  // 2: names compared without regard to ASCII case.
  return unzLocateFile(state_->zip.get(), std::string(name).c_str(), 2) == UNZ_OK;
}

Status ZipArchive::read(std::string_view name, const Sink& sink) {
  void* zip = state_->zip.get();
  const std::string shown(name);
  if (unzLocateFile(zip, shown.c_str(), 2) != UNZ_OK) return fail("zip 文件缺少 " + shown);
  const std::string broken = "zip 文件中 " + shown + " 已损坏";
  const uint64_t cap = state_->limits.unpackedBytes;
  const std::string tooLarge = "zip 文件解压后超过 " + std::to_string(cap >> 20) + " MiB";
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return fail(broken);
  // The directory's size is the writer's claim: refused at once when it is already too large, and
  // the bytes are still counted below for a claim that lies.
  if (info.uncompressed_size > cap - state_->unpacked) return fail(tooLarge);
  if (unzOpenCurrentFile(zip) != UNZ_OK) return fail(broken);
  std::vector<char> buffer(64 * 1024);
  Status result;
  while (true) {
    const int n = unzReadCurrentFile(zip, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (n < 0) {
      result = fail(broken);
      break;
    }
    if (n == 0) break;
    state_->unpacked += static_cast<uint64_t>(n);
    if (state_->unpacked > cap) {
      result = fail(tooLarge);
      break;
    }
    if (auto st = sink(std::string_view(buffer.data(), static_cast<size_t>(n))); !st) {
      result = st;
      break;
    }
  }
  // Once the entry was read to its end, closing it checks its CRC.
  const int closed = unzCloseCurrentFile(zip);
  if (result && closed != UNZ_OK) return fail(broken);
  return result;
}

}  // namespace pricing::sheet
