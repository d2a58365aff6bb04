#include "common/file.hpp"
#include "net/outbound.hpp"
#include "net/system_ca.hpp"

namespace pricing::net {
namespace {

// A file of extra CA certificates holds a few of them, some KiB; the cap only bounds a wrong path.
constexpr size_t kMaxCaFileMiB = 1;

}  // namespace

PreparedSettings prepareOutbound(const OutboundSettings& settings) {
  PreparedSettings prepared{settings.userAgent, {}};
  if (settings.caFile.empty()) return prepared;
  std::string extra = readWholeFile(settings.caFile, kMaxCaFileMiB).value_or("");
  if (extra.empty()) return prepared;
  std::string blob = systemCaCertificates();
  if (!blob.empty() && blob.back() != '\n') blob += '\n';
  blob += extra;
  prepared.caBlob = std::move(blob);
  return prepared;
}

}  // namespace pricing::net
