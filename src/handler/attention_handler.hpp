#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "common/error.hpp"
#include "net/http_message.hpp"
#include "repository/attention_repository.hpp"
#include "service/attention.hpp"

namespace pricing::handler {

// Where the attention list's facts come from besides the records.
struct AttentionSources {
  std::filesystem::path databaseFolder;  // its disk's free space
  std::function<Result<int64_t>()> heldCount = nullptr;  // with the guard rails
  std::function<std::vector<service::FailingWebhook>()> failingWebhooks = nullptr;  // with alerts set
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// GET "/api/attention": what needs the seller now (see service::attentionItems). data {"items":
// [{"kind", "severity", "message", "figures": {...}, "since", "action"}], "checkedAt"}.
class AttentionHandler {
 public:
  AttentionHandler(const repository::AttentionRepository& facts, AttentionSources sources)
      : facts_(facts), sources_(std::move(sources)) {}

  void attention(const net::Request& req, net::Response& res) const;

  // The facts as the rules weigh them, read now.
  Result<service::AttentionFacts> readFacts() const;

 private:
  const repository::AttentionRepository& facts_;
  AttentionSources sources_;
};

}  // namespace pricing::handler
