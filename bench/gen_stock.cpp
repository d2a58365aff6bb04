// bench-gen-stock: fills a new database file with a large stock and its decision records, for the
// read figures of bench/run.sh.
//
// The tables and indexes are made by the service's own code (database::InitDB, as at every start),
// so the file is exactly what the service makes; the rows then go in through plain SQLite, in one
// transaction with the journal off (a file that is thrown away after the run needs no crash
// safety). Same seed, same rows.
//
//   goods: ~60 % priced, ~30 % waiting (a few with a final price of 0), ~10 % failing; ISBNs
//          (some registered twice), Chinese titles, unique out_ids, created over the last 90 days
//          in id order.
//   records: spread evenly over the last 90 days in id order, each a random book: about 10 a book,
//          --big books with 200 each (20 listings per record, as the cycle keeps them; the rest
//          carry 1 - 2), 1 % previews (goods_id NULL), tokens 1 - 5, every outcome.
//   tokens: 5 rows, the 5th disabled.
//   --listings N: every record of a search carries N listings instead, and every book (but the big
//          ones) has a record at least (when there are as many records as books).
//
// Prints one line: goods=N records=N big_books=N seconds=S bytes=B sample_isbn=... sample_out_id=...
// big_goods_id=...
//
// usage: bench-gen-stock --db PATH [--goods 100000] [--records 1000000] [--big 20] [--seed 1] [--listings N]
//        (PATH must not exist yet)

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "database/db.hpp"

namespace {

const char* const kProgram = "bench-gen-stock";

[[noreturn]] void die(const std::string& what, sqlite3* db = nullptr) {
  std::fprintf(stderr, "%s: %s%s%s\n", kProgram, what.c_str(), db ? ": " : "", db ? sqlite3_errmsg(db) : "");
  std::exit(1);
}

// A prepared statement bound by position; every step must finish with SQLITE_DONE.
class Insert {
 public:
  Insert(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) die("prepare", db);
  }
  ~Insert() { sqlite3_finalize(stmt_); }
  Insert(const Insert&) = delete;
  Insert& operator=(const Insert&) = delete;

  Insert& text(const std::string& v) {
    sqlite3_bind_text(stmt_, ++col_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Insert& integer(int64_t v) {
    sqlite3_bind_int64(stmt_, ++col_, v);
    return *this;
  }
  Insert& real(double v) {
    sqlite3_bind_double(stmt_, ++col_, v);
    return *this;
  }
  Insert& null() {
    sqlite3_bind_null(stmt_, ++col_);
    return *this;
  }
  void run() {
    if (sqlite3_step(stmt_) != SQLITE_DONE) die("insert", db_);
    sqlite3_reset(stmt_);
    col_ = 0;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int col_ = 0;
};

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sql, db);
}

// UTC texts as the service writes them: "2024-05-01 08:30:00" (CURRENT_TIMESTAMP) and
// "2024-05-01T08:30:00.123Z" (a record's start).
std::string sqlTime(int64_t unixMs) {
  std::time_t s = static_cast<std::time_t>(unixMs / 1000);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}
std::string recordTime(int64_t unixMs) {
  std::time_t s = static_cast<std::time_t>(unixMs / 1000);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(unixMs % 1000));
  return out;
}

const std::array kTitles = {"红楼梦", "西游记", "水浒传", "三国演义", "围城", "活着", "平凡的世界", "白鹿原",
                            "骆驼祥子", "边城", "呐喊", "朝花夕拾", "家", "子夜", "茶馆", "雷雨",
                            "四世同堂", "长恨歌", "倾城之恋", "许三观卖血记", "文化苦旅", "人间词话",
                            "史记选", "唐诗三百首", "宋词选", "古文观止", "资治通鉴", "论语译注",
                            "高等数学", "线性代数", "概率论与数理统计", "数据结构", "操作系统",
                            "计算机网络", "编译原理", "大学物理", "有机化学", "经济学原理"};
const std::array kSuffixes = {"", "（全两册）", "（第二版）", "（第三版）", "（插图本）", "（精装）", "：注释本",
                              "（上册）", "（下册）", "（修订版）"};
const std::array kAuthors = {"曹雪芹", "吴承恩", "施耐庵", "罗贯中", "钱锺书", "余华", "路遥", "陈忠实",
                             "老舍", "沈从文", "鲁迅", "巴金", "茅盾", "曹禺", "王安忆", "张爱玲", "余秋雨",
                             "王国维", "司马迁", "同济大学数学系", "严蔚敏", "谢希仁"};
const std::array kPresses = {"人民文学出版社", "上海古籍出版社", "中华书局", "作家出版社", "北京十月文艺出版社",
                             "高等教育出版社", "清华大学出版社", "商务印书馆", "生活·读书·新知三联书店"};
const std::array kQualities = {"全新", "九五品", "九品", "八五品", "八品", "七品"};
const std::array kOutcomes = {"priced", "priced", "priced", "priced", "priced", "priced", "priced", "priced",
                              "priced", "priced", "priced", "fallback", "fallback", "failed", "failed",
                              "failed", "failed", "failed", "no_token", "store_failed"};

struct Book {
  std::string isbn, title, author, press;
};

// The listings of a record as the cycle keeps them: a JSON array of objects.
std::string listingsJson(const Book& b, int n, std::mt19937_64& rng) {
  std::string out = "[";
  for (int i = 1; i <= n; ++i) {
    char price[32], fee[16];
    std::snprintf(price, sizeof price, "%.2f", 5.0 + static_cast<double>(rng() % 6000) / 100.0);
    std::snprintf(fee, sizeof fee, "%d", static_cast<int>(rng() % 12));
    if (i > 1) out += ',';
    out += "{\"position\":" + std::to_string(i) + ",\"title\":\"" + b.title + "\",\"isbn\":\"" + b.isbn +
           "\",\"author\":\"" + b.author + "\",\"press\":\"" + b.press + "\",\"price\":" + price +
           ",\"shippingFee\":" + fee + "}";
  }
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  int64_t goodsCount = 100000, recordCount = 1000000, bigBooks = 20, listingsPerRecord = 0;
  uint64_t seed = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--db") path = argv[i + 1];
    else if (k == "--goods") goodsCount = std::atoll(argv[i + 1]);
    else if (k == "--records") recordCount = std::atoll(argv[i + 1]);
    else if (k == "--big") bigBooks = std::atoll(argv[i + 1]);
    else if (k == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
    else if (k == "--listings") listingsPerRecord = std::atoll(argv[i + 1]);
    else die("usage: bench-gen-stock --db PATH [--goods N] [--records N] [--big N] [--seed N] [--listings N]");
  }
  if (path.empty() || goodsCount < 1 || recordCount < 0 || bigBooks < 0 || bigBooks > goodsCount ||
      listingsPerRecord < 0)
    die("usage: bench-gen-stock --db PATH [--goods N] [--records N] [--big N] [--seed N] [--listings N]");
  if (std::filesystem::exists(path)) die(path + " exists already");
  const auto began = std::chrono::steady_clock::now();

  // The service's own start-up step: tables, the indexes of both scripts.
  {
    auto made = pricing::database::InitDB(path);
    if (!made) die("InitDB: " + made.error().message());
    if (auto st = (*made)->close(); !st) die("close: " + st.error().message());
  }

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) die("open " + path, db);
  exec(db, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA cache_size = -262144; BEGIN");

  std::mt19937_64 rng(seed);
  auto pick = [&](const auto& list) { return std::string(list[rng() % list.size()]); };
  using std::chrono::duration_cast, std::chrono::milliseconds, std::chrono::system_clock;
  const int64_t nowMs = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const int64_t spanMs = int64_t{90} * 24 * 3600 * 1000;

  {
    Insert t(db, "INSERT INTO lorvo_token (username, token, is_enable) VALUES (?, ?, ?)");
    for (int i = 1; i <= 5; ++i) {
      char token[40];
      std::snprintf(token, sizeof token, "%032llx", static_cast<unsigned long long>(rng()));
      t.text("seller-" + std::to_string(i)).text(token).integer(i == 5 ? 0 : 1).run();
    }
  }

  std::vector<Book> books;
  books.reserve(static_cast<size_t>(goodsCount));
  {
    Insert g(db,
             "INSERT INTO goods_pricing (id, isbn, book_name, author, publishing, out_id, quality, query_index, "
             "user_id, price, shipping_fee, placeholder_down_price, min_shipping_fee, min_price, final_price, "
             "fail_count, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (int64_t id = 1; id <= goodsCount; ++id) {
      Book b;
      // One book in twenty is a second copy of an earlier ISBN (the same title sold twice).
      if (id > 1 && rng() % 20 == 0) {
        b = books[rng() % books.size()];
      } else {
        char isbn[16];
        std::snprintf(isbn, sizeof isbn, "978%010llu", static_cast<unsigned long long>(rng() % 10000000000ULL));
        b = Book{isbn, pick(kTitles) + pick(kSuffixes), pick(kAuthors), pick(kPresses)};
      }
      char outId[16];
      std::snprintf(outId, sizeof outId, "L%08lld", static_cast<long long>((id * 7919) % 100000000));
      const int64_t created = nowMs - spanMs + spanMs * id / (goodsCount + 1);
      const int64_t updated = std::min(nowMs, created + static_cast<int64_t>(rng() % (3LL * 24 * 3600 * 1000)));
      const uint64_t kind = rng() % 100;  // < 60 priced, < 90 waiting, else failing
      const double minPrice = 9.9, minShipping = 5, down = 0.5;
      g.integer(id).text(b.isbn).text(b.title).text(b.author).text(b.press).text(outId).text(pick(kQualities))
          .integer(1).text("u" + std::to_string(1 + rng() % 50));
      if (kind < 60) {
        const double price = 10 + static_cast<double>(rng() % 5000) / 100.0, fee = static_cast<double>(rng() % 12);
        const double final = std::max(minPrice, std::round((price + fee - down - minShipping) * 100) / 100);
        g.real(price).real(fee).real(down).real(minShipping).real(minPrice).real(final)
            .integer(rng() % 10 == 0 ? 1 : 0).text(sqlTime(created)).text(sqlTime(updated));
      } else {
        g.null().null().real(down).real(minShipping).real(minPrice);
        kind < 88 ? g.null() : g.real(0);  // a few wait with a final price of 0, which the cycle prices again
        g.integer(kind < 90 ? 0 : 1 + static_cast<int64_t>(rng() % 5))
            .text(sqlTime(created)).text(sqlTime(kind < 90 ? created : updated));
      }
      g.run();
      books.push_back(std::move(b));
    }
  }

  // Which book each record belongs to (0: a preview), shuffled, then written in time order.
  std::vector<int64_t> owners;
  owners.reserve(static_cast<size_t>(recordCount));
  const int64_t big = std::min<int64_t>(bigBooks, recordCount / 200);
  for (int64_t b = 0; b < big; ++b)
    for (int i = 0; i < 200; ++i) owners.push_back(1 + b * (goodsCount / std::max<int64_t>(big, 1)));
  const int64_t previews = recordCount / 100;
  owners.insert(owners.end(), static_cast<size_t>(std::min(previews, recordCount - big * 200)), 0);
  // The big books have their 200 already; more would only be pruned.
  auto isBigBook = [&](int64_t id) {
    return big > 0 && (id - 1) % (goodsCount / big) == 0 && (id - 1) / (goodsCount / big) < big;
  };
  if (listingsPerRecord > 0) {
    for (int64_t id = 1; id <= goodsCount && static_cast<int64_t>(owners.size()) < recordCount; ++id)
      if (!isBigBook(id)) owners.push_back(id);
  }
  while (static_cast<int64_t>(owners.size()) < recordCount) {
    int64_t id = 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(goodsCount));
    if (isBigBook(id)) continue;
    owners.push_back(id);
  }
  std::shuffle(owners.begin(), owners.end(), rng);
  {
    Insert r(db,
             "INSERT INTO pricing_attempt (goods_id, preview, started_at, duration_ms, token_id, search_url, "
             "http_status, outcome, error, listings, chosen_position, price, shipping_fee, placeholder_down_price, "
             "min_shipping_fee, min_price, total, floor_applied, final_price, callback, callback_status, "
             "callback_error, sale_price, cost) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
             "?, ?, ?, ?)");
    for (int64_t i = 0; i < recordCount; ++i) {
      const int64_t owner = owners[static_cast<size_t>(i)];
      const Book& b = books[static_cast<size_t>(owner ? owner - 1 : rng() % books.size())];
      const bool isBig = big > 0 && owner > 0 && (owner - 1) % (goodsCount / big) == 0 &&
                         (owner - 1) / (goodsCount / big) < big;
      const std::string outcome = pick(kOutcomes);
      const bool stored = outcome == "priced" || outcome == "fallback";
      const int64_t started = nowMs - spanMs + spanMs * (i + 1) / (recordCount + 1);
      owner ? r.integer(owner) : r.null();
      r.integer(owner ? 0 : 1).text(recordTime(started)).integer(300 + static_cast<int64_t>(rng() % 3000));
      if (outcome == "no_token") {
        r.null().null().integer(0);
      } else {
        r.integer(1 + static_cast<int64_t>(rng() % 5))
            .text("https://127.0.0.1/pc-gw/search-web/client/pc/product/keyword/list?dataType=0&page=1&sortType=7&"
                  "keyword=" + b.isbn)
            .integer(outcome == "failed" && rng() % 2 ? 503 : 200);
      }
      r.text(outcome);
      outcome == "failed" ? r.text("搜索失败: 状态码 503") : r.null();
      const int n = outcome == "no_token"     ? 0
                    : listingsPerRecord > 0 ? static_cast<int>(listingsPerRecord)
                    : isBig                 ? 20
                                            : 1 + static_cast<int>(rng() % 2);
      r.text(listingsJson(b, n, rng));
      const double price = 10 + static_cast<double>(rng() % 5000) / 100.0, fee = static_cast<double>(rng() % 12);
      const double total = std::round((price + fee - 0.5 - 5) * 100) / 100;
      if (outcome == "priced") {
        r.integer(1).real(price).real(fee);
      } else {
        r.null().null().null();
      }
      r.real(0.5).real(5).real(9.9);
      if (outcome == "priced") {
        r.real(total).integer(total < 9.9 ? 1 : 0).real(std::max(total, 9.9));
      } else {
        r.null().null();
        outcome == "fallback" ? r.real(39.9) : r.null();
      }
      if (stored && owner) {
        const bool sent = rng() % 10 != 0;
        const double fin = outcome == "priced" ? std::max(total, 9.9) : 39.9;
        r.text(sent ? "sent" : "failed");
        sent ? r.integer(200) : r.null();
        sent ? r.null() : r.text("回调失败: connection refused");
        r.integer(static_cast<int64_t>(std::llround(fin * 100))).integer(500);
      } else {
        r.null().null().null().null().null();
      }
      r.run();
    }
  }
  // The books were registered over 90 days: the service's ticks have long since put their titles
  // into the search's index.
  exec(db,
       "INSERT INTO goods_title_search (rowid, book_name, author, publishing, isbn, out_id) "
       "SELECT id, book_name, author, publishing, isbn, out_id FROM goods_pricing "
       "WHERE id > (SELECT through FROM goods_title_search_mark);"
       "UPDATE goods_title_search_mark SET through = (SELECT COALESCE(MAX(id), 0) FROM goods_pricing)");
  exec(db, "COMMIT");
  sqlite3_close(db);

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const int64_t step = big > 0 ? goodsCount / big : 0;
  const int64_t sampleId = goodsCount / 2 + 1;
  const Book& sample = books[static_cast<size_t>(sampleId - 1)];
  char outId[16];
  std::snprintf(outId, sizeof outId, "L%08lld", static_cast<long long>((sampleId * 7919) % 100000000));
  std::printf("goods=%lld records=%lld big_books=%lld seconds=%.1f bytes=%llu sample_isbn=%s sample_out_id=%s "
              "big_goods_id=%lld\n",
              static_cast<long long>(goodsCount), static_cast<long long>(recordCount), static_cast<long long>(big),
              seconds, static_cast<unsigned long long>(std::filesystem::file_size(path)), sample.isbn.c_str(),
              outId, static_cast<long long>(big > 0 ? 1 + (big / 2) * step : 0));
  return 0;
}
