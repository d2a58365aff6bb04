#pragma once

#include <cstddef>
#include <string>

#include "common/error.hpp"

namespace pricing {

// The bytes of a regular file of at most maxMiB mebibytes, as they are on disk (binary mode).
// Never waits: a named pipe without a writer is refused like any other file that is not a regular
// one, and the type is checked on what was opened, so a swap of the name in between changes
// nothing. Errors, each naming the path as given:
//   "open <path>: <system text>"    (no such file, no permission, ...; first letter lowered)
//   "read <path>: <system text>"
//   "read <path>: is a named pipe, not a regular file"   (or a directory, a character device, ...)
//   "read <path>: larger than <maxMiB> MiB"               (also when it grows past that while read)
Result<std::string> readWholeFile(const std::string& path, size_t maxMiB);

}  // namespace pricing
