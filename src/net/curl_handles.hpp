#pragma once

#include <curl/curl.h>

#include <string>
#include <utility>

#include "net/curl_api.hpp"

namespace pricing::net {

// libcurl's entry points. Only for code that runs inside sendOutbound, which has made sure that
// the library is loaded before anything else.
inline const CurlApi& lib() { return **curlApi(); }

// Owns one easy handle. Move-only.
class CurlEasy {
 public:
  CurlEasy() : handle_(lib().easy_init()) {}
  ~CurlEasy() {
    if (handle_) lib().easy_cleanup(handle_);
  }
  CurlEasy(CurlEasy&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  CurlEasy& operator=(CurlEasy&& other) noexcept {
    if (this != &other) {
      if (handle_) lib().easy_cleanup(handle_);
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  CURL* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  CURL* handle_;
};

// Owns a header list handed to CURLOPT_HTTPHEADER; it must outlive the transfer. Move-only.
class CurlHeaderList {
 public:
  CurlHeaderList() = default;
  ~CurlHeaderList() { lib().slist_free_all(list_); }
  CurlHeaderList(CurlHeaderList&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
  CurlHeaderList& operator=(CurlHeaderList&& other) noexcept {
    if (this != &other) {
      lib().slist_free_all(list_);
      list_ = std::exchange(other.list_, nullptr);
    }
    return *this;
  }
  CurlHeaderList(const CurlHeaderList&) = delete;
  CurlHeaderList& operator=(const CurlHeaderList&) = delete;

  // False when curl could not allocate; the list is unchanged then.
  bool append(const std::string& line) {
    curl_slist* grown = lib().slist_append(list_, line.c_str());
    if (!grown) return false;
    list_ = grown;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

}  // namespace pricing::net
