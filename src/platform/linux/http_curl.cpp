// The HTTP GET on Linux, through libcurl.
#include <curl/curl.h>

#include <mutex>

#include "platform/http.h"

namespace platform {
namespace {

struct Sink {
  std::string body;
  std::size_t max = 0;
};

size_t collect(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  if (s->body.size() + size * n > s->max) return 0;  // too large: curl fails the transfer
  s->body.append(p, size * n);
  return size * n;
}

}  // namespace

util::Result<HttpResponse> httpGet(const std::string& url, std::chrono::milliseconds timeout,
                                   std::size_t maxBody) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (!c) return util::fail("curl_easy_init failed");
  Sink sink;
  sink.max = maxBody;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return util::fail(curl_easy_strerror(rc));
  return HttpResponse{static_cast<int>(code), std::move(sink.body)};
}

}  // namespace platform
