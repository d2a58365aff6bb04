#include "service/attempt_record.hpp"

#include "common/utf8.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "net/json_writer.hpp"
#include "net/logger.hpp"

namespace pricing::service {

std::string utcMillisText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Calendar arithmetic rather than gmtime: the same on every platform, and no process-wide state.
  auto ms = floor<milliseconds>(t);
  auto day = floor<days>(ms);
  year_month_day date{day};
  hh_mm_ss<milliseconds> time{ms - day};
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                        static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string sqliteTimestampText(std::chrono::system_clock::time_point t) {
  std::string text = utcMillisText(t).substr(0, 19);
  text[10] = ' ';
  return text;
}

std::optional<std::string> historyCutoff(std::chrono::system_clock::time_point now, int64_t days) {
  using namespace std::chrono;
  if (days <= 0) return std::nullopt;
  // Compared before subtracting: the clock's ticks (nanoseconds) reach only some 292 years back.
  if (days > floor<std::chrono::days>(now).time_since_epoch().count()) return std::nullopt;
  return utcMillisText(now - std::chrono::days(days));
}

std::string listingsJson(const std::vector<model::ListingSeen>& listings) {
  net::JsonWriter w;
  w.beginArray();
  for (const model::ListingSeen& l : listings) {
    w.beginObject()
        .key("position").integer(l.position)
        .key("title").string(cutText(l.title, model::kListingTextBytes))
        .key("isbn").string(cutText(l.isbn, model::kListingTextBytes))
        .key("author").string(cutText(l.author, model::kListingTextBytes))
        .key("press").string(cutText(l.press, model::kListingTextBytes))
        .key("price").numberOrNull(l.price)
        .key("shippingFee").numberOrNull(l.shippingFee);
    // Left out when the answer had none, so that such a listing is recorded as it always was.
    if (!l.shopName.empty()) w.key("shopName").string(cutText(l.shopName, model::kListingTextBytes));
    if (!l.quality.empty()) w.key("quality").string(cutText(l.quality, model::kListingTextBytes));
    w.endObject();
  }
  w.endArray();
  return w.take();
}

namespace {

// Steps through a record's listings without building values: the two amounts of each listing are
// read, every other member is only checked for its form and passed over.
class AmountScanner {
 public:
  explicit AmountScanner(std::string_view text) : s_(text) {}

  Result<std::vector<RecordedListing>> listings() {
    std::vector<RecordedListing> out;
    if (!take('[')) return failure("not an array");
    if (!take(']')) {
      do {
        auto one = listing();
        if (!one) return std::unexpected(one.error());
        out.push_back(*one);
      } while (take(','));
      if (!take(']')) return failure("',' or ']' expected");
    }
    blanks();
    if (i_ != s_.size()) return failure("text after the array");
    return out;
  }

 private:
  // Deeper values than a record ever holds are refused rather than followed.
  static constexpr int kMaxDepth = 32;

  Result<RecordedListing> listing() {
    if (!take('{')) return failure("a listing that is not an object");
    RecordedListing l;
    bool priced = false;
    if (!take('}')) {
      do {
        auto name = key();
        if (!name) return std::unexpected(name.error());
        if (*name == "price" || *name == "shippingFee") {
          auto a = amount();
          if (!a) return std::unexpected(a.error());
          if (*name == "shippingFee") {
            l.shippingFee = *a;
          } else {
            l.price = a->value_or(std::numeric_limits<double>::infinity());
            priced = true;
          }
        } else if (auto st = skipValue(1); !st) {
          return std::unexpected(st.error());
        }
      } while (take(','));
      if (!take('}')) return failure("',' or '}' expected");
    }
    if (!priced) return failure("a listing without a price");
    return l;
  }

  // A member name and its colon; the name as written between its quotes (a name written with
  // escapes is never one of those sought).
  Result<std::string_view> key() {
    blanks();
    const size_t start = i_;
    if (auto st = skipString(); !st) return std::unexpected(st.error());
    const std::string_view name = s_.substr(start + 1, i_ - start - 2);
    if (!take(':')) return failure("':' expected");
    return name;
  }

  // A number, or null (nullopt).
  Result<std::optional<double>> amount() {
    blanks();
    if (s_.substr(i_, 4) == "null") {
      i_ += 4;
      return std::optional<double>();
    }
    double v = 0;
    if (auto st = number(v); !st) return std::unexpected(st.error());
    return std::optional<double>(v);
  }

  Status number(double& out) {
    // from_chars also reads "inf" and "nan", which JSON has no form for.
    if (i_ >= s_.size() || (s_[i_] != '-' && (s_[i_] < '0' || s_[i_] > '9'))) return failure("a number expected");
    double v = 0;
    auto [end, ec] = std::from_chars(s_.data() + i_, s_.data() + s_.size(), v);
    if (ec == std::errc::result_out_of_range) {
      // Beyond the double range: strtod says which way (infinite, or 0 for a tiny one).
      v = std::strtod(std::string(s_.data() + i_, end).c_str(), nullptr);
    } else if (ec != std::errc()) {
      return failure("a number expected");
    }
    i_ = static_cast<size_t>(end - s_.data());
    out = v;
    return {};
  }

  Status skipString() {
    if (i_ >= s_.size() || s_[i_] != '"') return failure("a string expected");
    const char* const text = s_.data();
    for (size_t from = i_ + 1; from < s_.size();) {
      const auto* quote = static_cast<const char*>(std::memchr(text + from, '"', s_.size() - from));
      if (!quote) break;
      const size_t before = static_cast<size_t>(quote - text) - from;
      const auto* escape = static_cast<const char*>(std::memchr(text + from, '\\', before));
      if (!escape) {
        i_ = static_cast<size_t>(quote - text) + 1;
        return {};
      }
      // The character after a backslash is text, a quote too: look again after it.
      from = static_cast<size_t>(escape - text) + 2;
    }
    i_ = s_.size();
    return failure("a string without its end");
  }

  Status skipValue(int depth) {
    if (depth > kMaxDepth) return failure("values nested too deep");
    blanks();
    if (i_ >= s_.size()) return failure("a value expected");
    switch (s_[i_]) {
      case '"':
        return skipString();
      case '{':
        ++i_;
        if (take('}')) return {};
        do {
          if (auto name = key(); !name) return std::unexpected(name.error());
          if (auto st = skipValue(depth + 1); !st) return st;
        } while (take(','));
        return take('}') ? Status{} : failure("',' or '}' expected");
      case '[':
        ++i_;
        if (take(']')) return {};
        do {
          if (auto st = skipValue(depth + 1); !st) return st;
        } while (take(','));
        return take(']') ? Status{} : failure("',' or ']' expected");
      default:
        for (std::string_view word : {"true", "false", "null"}) {
          if (s_.substr(i_, word.size()) == word) {
            i_ += word.size();
            return {};
          }
        }
        return skipNumber();
    }
  }

  // A number that is not read: its characters are passed over (its form is not checked further).
  Status skipNumber() {
    if (i_ >= s_.size() || (s_[i_] != '-' && (s_[i_] < '0' || s_[i_] > '9'))) return failure("a value expected");
    for (++i_; i_ < s_.size(); ++i_) {
      const char c = s_[i_];
      if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) break;
    }
    return {};
  }

  void blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  bool take(char c) {
    blanks();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  std::unexpected<Error> failure(std::string_view what) const {
    return pricing::fail("读取记录的在售失败: " + std::string(what) + " at byte " + std::to_string(i_));
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

Result<std::vector<RecordedListing>> readListingAmounts(std::string_view json) {
  return AmountScanner(json).listings();
}

std::optional<int64_t> RecordKeeper::save(const std::string& who, model::PricingAttempt& record,
                                          std::chrono::steady_clock::time_point began) const {
  record.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - began).count();
  if (!history_.repository) return std::nullopt;
  // Each save adds one record and removes up to a batch: a backlog shrinks a batch per save.
  auto saved = history_.repository->insertAndPrune(
      record, {.keepPerGoods = kRecordsPerGoods,
               .batch = kPruneBatch,
               .cutoff = historyCutoff(history_.wallNow(), history_.days)});
  if (!saved.id) {
    net::logLine(who + "保存定价记录失败: " + net::logSafe(saved.id.error().message()));
    return std::nullopt;
  }
  if (!saved.pruned) net::logLine(who + "清理定价记录失败: " + net::logSafe(saved.pruned.error().message()));
  record.id = *saved.id;
  return *saved.id;
}

}  // namespace pricing::service
