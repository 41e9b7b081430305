#include "app/brand.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "agent/ws.h"
#include "platform/environ.h"
#include "platform/host.h"
#include "platform/http.h"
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
  // The path is UTF-8 text: built as such, so that Windows opens it through its wide name.
  std::string file8 = dir + "/../Resources/brand.txt";
  std::ifstream f(std::filesystem::path(std::u8string(file8.begin(), file8.end())),
                  std::ios::binary);
  if (!f) return "";
  std::stringstream ss;
  ss << f.rdbuf();
  return util::trimSpace(ss.str());
}

std::string brandSlug() {
  std::string env = platform::getEnv("ORVANE_BRAND");
  return brandSlugFor(env.c_str(), platform::executablePath());
}

std::string brandURL(const std::string& server, const std::string& slug) {
  std::string base = server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/b/" + agent::pathEscape(slug);
}

BrandInfo fetchBrand(const std::string& server, const std::string& slug,
                     std::chrono::milliseconds timeout) {
  if (slug.empty()) return {};
  // A brand is small; anything above 1 MiB is not one.
  auto res = platform::httpGet(brandURL(server, slug), timeout, std::size_t{1} << 20);
  if (!res || res->status != 200) return {};
  return decodeBrand(res->body);
}

}  // namespace app
