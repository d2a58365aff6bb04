#pragma once

#include <filesystem>
#include <string>

namespace pricing::testing {

// A fresh directory under the system's temp folder, removed with everything in it at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Writes a file under the directory (parents created) and returns its path.
  std::filesystem::path write(const std::string& relative, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file; empty text when it cannot be read.
std::string readFile(const std::filesystem::path& p);

}  // namespace pricing::testing
