#include "app/brand.h"

#include <curl/curl.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "agent/ws.h"
#include "platform/host.h"
#include "util/json.h"
#include "util/text.h"

namespace app {

std::string brandSlugFor(const char* envValue, const std::string& exePath) {
  if (envValue && *envValue) return envValue;
  if (exePath.empty()) return "";
  auto slash = exePath.find_last_of("/\\");
  std::string file =
      util::toLowerASCII(slash == std::string::npos ? exePath : exePath.substr(slash + 1));
  static const std::regex re(R"(\.b-([a-z0-9][a-z0-9-]{1,30}[a-z0-9]))");
  std::smatch m;
  if (std::regex_search(file, m, re)) return m[1].str();
  std::string dir = slash == std::string::npos ? "." : exePath.substr(0, slash);
  std::ifstream f(dir + "/../Resources/brand.txt", std::ios::binary);
  if (!f) return "";
  std::stringstream ss;
  ss << f.rdbuf();
  return util::trimSpace(ss.str());
}

std::string brandSlug() {
  return brandSlugFor(std::getenv("ORVANE_BRAND"), platform::executablePath());
}

std::string brandURL(const std::string& server, const std::string& slug) {
  std::string base = server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/b/" + agent::pathEscape(slug);
}

namespace {

size_t collect(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<std::string*>(user);
  if (s->size() > (1u << 20)) return 0;  // a brand is small; give up on anything huge
  s->append(p, size * n);
  return size * n;
}

}  // namespace

BrandInfo fetchBrand(const std::string& server, const std::string& slug,
                     std::chrono::milliseconds timeout) {
  if (slug.empty()) return {};
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (!c) return {};
  std::string url = brandURL(server, slug);
  std::string body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK || code != 200) return {};
  return decodeBrand(body);
}

}  // namespace app
