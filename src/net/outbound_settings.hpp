#pragma once

#include <memory>
#include <string>

namespace pricing::net {

// The process-wide outbound settings as the exchanges use them (see setOutboundSettings).
struct SettingsState {
  std::string userAgent;
  std::string caBlob;  // system bundle followed by the extra CA file; empty: curl's default store
};

// The settings in force. A request holds on to them for its whole redirect chain, so that a later
// setOutboundSettings does not change them under its feet.
std::shared_ptr<const SettingsState> currentSettings();

}  // namespace pricing::net
