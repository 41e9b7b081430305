// Branding: the business a build belongs to, found from a slug and fetched from the server.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace app {

struct BrandInfo {
  std::string Name;
  std::string Message;
};

// The slug: ORVANE_BRAND, else ".b-<slug>" in the executable's name, else
// ../Resources/brand.txt beside the executable's folder; empty when none applies.
std::string brandSlug();
// The same rules for a given environment value and executable path (tests).
std::string brandSlugFor(const char* envValue, const std::string& exePath);

// "<server without trailing slashes>/api/b/<slug escaped as one path segment>".
std::string brandURL(const std::string& server, const std::string& slug);
// Fetches the brand; empty on any failure. The whole request takes at most `timeout`.
BrandInfo fetchBrand(const std::string& server, const std::string& slug,
                     std::chrono::milliseconds timeout = std::chrono::seconds(8));
// Decodes a 200 body: wrongly typed keys are skipped, invalid JSON gives an empty brand.
BrandInfo decodeBrand(const std::string& body);

// The consent callback of a branded build: warns when the request does not name the brand.
std::function<bool(const std::string&, const std::string&)> brandedConsent(
    std::string brandName, std::function<bool(const std::string&, const std::string&)> ask);
// The display name the branded wrapper passes on.
std::string brandedName(const std::string& brandName, const std::string& displayName);

}  // namespace app
