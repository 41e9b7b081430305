// A plain HTTP GET for small documents (the brand request): proxy, TLS trust and redirects as
// the system's HTTP client ordinarily handles them. Linux: libcurl (proxy from HTTPS_PROXY,
// HTTP_PROXY, NO_PROXY; trust from OpenSSL's default locations). Windows: WinHTTP with the
// system's proxy settings and the Windows certificate store.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "util/result.h"

namespace platform {

struct HttpResponse {
  int status = 0;    // the final response's status, after redirects
  std::string body;  // its body
};

// GETs `url` (http or https; up to 10 redirects). The whole request (name resolution,
// connection, TLS, redirects and the body) takes at most `timeout`; a body longer than
// `maxBody` bytes fails the request.
util::Result<HttpResponse> httpGet(const std::string& url, std::chrono::milliseconds timeout,
                                   std::size_t maxBody);

}  // namespace platform
