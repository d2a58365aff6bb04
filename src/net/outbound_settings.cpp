#include "net/outbound_settings.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

#include "net/outbound.hpp"
#include "net/system_ca.hpp"

namespace pricing::net {
namespace {

std::mutex settingsMutex;
std::shared_ptr<const SettingsState> settingsState;  // guarded by settingsMutex; null until set

// The file's bytes, empty when it cannot be read: the caller treats both the same.
std::string readCaFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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
    // An unreadable extra file adds nothing: its hosts then fail verification, which is reported.
    std::string extra = readCaFile(settings.caFile);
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
