// The service's own routes against the real program: the log route serves the start-up's lines,
// none of them is readable by another site's page or posted to by its form, and they ask for the
// key when one is set.
#include <gtest/gtest.h>

#include <string>

#include "support/service.hpp"

namespace pricing::testing {
namespace {

TEST(LogRoute, ServesTheStartUpLinesWithoutCorsAndBehindTheKey) {
  const std::string key = "k3y-log-0123456789abcdef";
  for (bool withKey : {false, true}) {
    SCOPED_TRACE(withKey ? "api_key set" : "no api_key");
    RunningService svc(withKey ? "api_key: " + key + "\n" : "");
    std::vector<std::pair<std::string, std::string>> headers = {{"Origin", "https://other.example"}};
    if (withKey) headers.emplace_back("X-Api-Key", key);
    auto r = httpRequest(svc.port(), "GET", "/api/log?after=0&limit=3", headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.rfind("{\"code\":200,\"message\":\"success\",\"data\":{\"entries\":[{\"seq\":1,\"at\":\"", 0), 0u)
        << r.body;
    EXPECT_NE(r.body.find("\"text\":\"配置加载成功: port="), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\"text\":\"数据库初始化成功\""), std::string::npos) << r.body;
    for (const char* h : {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods", "Access-Control-Allow-Headers"})
      EXPECT_FALSE(r.hasHeader(h)) << h;
    // Another method, and (with the key set) a request without it.
    EXPECT_EQ(httpRequest(svc.port(), "POST", "/api/log", headers).body,
              "{\"code\":405,\"message\":\"method: use GET\"}\n");
    auto noKey = httpRequest(svc.port(), "GET", "/api/log");
    EXPECT_EQ(noKey.status, withKey ? 401 : 200);
  }
}

TEST(Requeue, ABookIsQueuedAndAFormCannotPostIt) {
  RunningService svc;
  ASSERT_EQ(svc.post("/api/goods/query", "isbn=1").status, 200);
  // A form, as another site's page could send it, is refused and changes nothing.
  auto form = httpRequest(svc.port(), "POST", "/api/goods/requeue",
                          {{"Content-Type", "application/x-www-form-urlencoded"}, {"Origin", "https://other.example"}},
                          "id=1");
  EXPECT_EQ(form.body.rfind("{\"code\":400,\"message\":\"Content-Type: must be application/json", 0), 0u) << form.body;
  EXPECT_FALSE(form.hasHeader("Access-Control-Allow-Origin"));
  auto r = httpRequest(svc.port(), "POST", "/api/goods/requeue", {{"Content-Type", "application/json"}}, R"({"id":1})");
  EXPECT_EQ(r.body, "{\"code\":200,\"message\":\"success\",\"data\":{\"id\":1,\"finalPrice\":null,\"keepsPrice\":false}}\n");
  auto missing = httpRequest(svc.port(), "POST", "/api/goods/requeue", {{"Content-Type", "application/json"}},
                             R"({"id":2})");
  EXPECT_EQ(missing.body, "{\"code\":404,\"message\":\"goods 2 not found\"}\n");
  EXPECT_EQ(httpRequest(svc.port(), "OPTIONS", "/api/goods/requeue").body,
            "{\"code\":405,\"message\":\"method: use POST\"}\n");
}

}  // namespace
}  // namespace pricing::testing
