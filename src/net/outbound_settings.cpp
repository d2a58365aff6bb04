#include "net/outbound_settings.hpp"

#include <mutex>

#include "common/file.hpp"
#include "net/outbound.hpp"
#include "net/system_ca.hpp"

namespace pricing::net {
namespace {

std::mutex settingsMutex;
std::shared_ptr<const SettingsState> settingsState;  // guarded by settingsMutex; null until set

// A file of extra CA certificates holds a few of them, some KiB; the cap only bounds a wrong path.
constexpr size_t kMaxCaFileMiB = 1;

}  // namespace

std::shared_ptr<const SettingsState> currentSettings() {
  std::lock_guard lock(settingsMutex);
  if (!settingsState) settingsState = std::make_shared<SettingsState>(SettingsState{OutboundSettings{}.userAgent, {}});
  return settingsState;
}

void setOutboundSettings(OutboundSettings settings) {
  auto state = std::make_shared<SettingsState>();
  state->userAgent = std::move(settings.userAgent);
  if (!settings.caFile.empty()) {
    // curl takes one CA source, so the system's bundle and the extra file are joined into one.
    // An extra file that cannot be read adds nothing, nor does an empty one, one over the cap or
    // one that is not a regular file (a pipe would hold up the start): its hosts then fail
    // verification, which is reported.
    std::string extra = readWholeFile(settings.caFile, kMaxCaFileMiB).value_or("");
    if (!extra.empty()) {
      std::string blob = systemCaCertificates();
      if (!blob.empty() && blob.back() != '\n') blob += '\n';
      blob += extra;
      state->caBlob = std::move(blob);
    }
  }
  std::lock_guard lock(settingsMutex);
  settingsState = std::move(state);
}

}  // namespace pricing::net
