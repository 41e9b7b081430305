// The brand's texts: the server's answer decoded, and the branded consent wrapper (apart from
// the fetching, so that they build alone).
#include "app/brand.h"
#include "util/json.h"
#include "util/text.h"

namespace app {

BrandInfo decodeBrand(const std::string& body) {
  BrandInfo b;
  auto j = util::parseJson(body);
  if (!j || !j->is_object()) return b;
  if (auto it = j->find("name"); it != j->end() && it->is_string()) b.Name = it->get<std::string>();
  if (auto it = j->find("message"); it != j->end() && it->is_string())
    b.Message = it->get<std::string>();
  return b;
}

std::string brandedName(const std::string& brandName, const std::string& displayName) {
  // Containment is checked case-insensitively on the whole text.
  std::string hay = util::toUpper(displayName), needle = util::toUpper(brandName);
  if (hay.find(needle) != std::string::npos) return displayName;
  return displayName + "\n\nWARNING: this request is NOT from " + util::visibleText(brandName) +
         ", the business that gave you this app";
}

std::function<bool(const std::string&, const std::string&)> brandedConsent(
    std::string brandName, std::function<bool(const std::string&, const std::string&)> ask) {
  return [brandName = std::move(brandName), ask = std::move(ask)](const std::string& name,
                                                                  const std::string& email) {
    return ask(brandedName(brandName, name), email);
  };
}

}  // namespace app
