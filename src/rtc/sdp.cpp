#include "rtc/sdp.h"

#include <algorithm>
#include <charconv>

#include "util/text.h"

namespace rtc::sdp {
namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::optional<int> toInt(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "a=rtpmap:96 H264/90000" -> (96, "H264/90000")
std::optional<std::pair<int, std::string_view>> attrWithPt(std::string_view line,
                                                           std::string_view prefix) {
  if (!startsWith(line, prefix)) return std::nullopt;
  line.remove_prefix(prefix.size());
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  auto pt = toInt(line.substr(0, sp));
  if (!pt) return std::nullopt;
  return std::make_pair(*pt, line.substr(sp + 1));
}

struct Fmtp {
  std::string packetizationMode;
  std::string profileLevelId;
  bool present = false;
};

Fmtp parseFmtp(std::string_view params) {
  Fmtp f;
  f.present = true;
  while (!params.empty()) {
    auto semi = params.find(';');
    std::string_view kv = params.substr(0, semi);
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = util::toLowerASCII(util::trimSpace(kv.substr(0, eq)));
    std::string val = util::toLowerASCII(util::trimSpace(kv.substr(eq + 1)));
    if (key == "packetization-mode") f.packetizationMode = val;
    if (key == "profile-level-id") f.profileLevelId = val;
  }
  return f;
}

// One m-section: its index, media kind, payload order and lines.
struct Section {
  int index = -1;
  std::string media;
  std::vector<int> formats;
  std::vector<std::string_view> attrs;
};

std::vector<Section> sections(std::string_view sdp) {
  std::vector<Section> out;
  for (auto l : lines(sdp)) {
    if (startsWith(l, "m=")) {
      Section s;
      s.index = static_cast<int>(out.size());
      std::string_view rest = l.substr(2);
      std::vector<std::string_view> words;
      while (!rest.empty()) {
        auto sp = rest.find(' ');
        auto w = rest.substr(0, sp);
        if (!w.empty()) words.push_back(w);
        rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
      }
      if (!words.empty()) s.media = std::string(words[0]);
      for (std::size_t i = 3; i < words.size(); i++)
        if (auto pt = toInt(words[i])) s.formats.push_back(*pt);
      out.push_back(std::move(s));
    } else if (!out.empty()) {
      out.back().attrs.push_back(l);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string_view> lines(std::string_view sdp) {
  std::vector<std::string_view> out;
  while (!sdp.empty()) {
    auto nl = sdp.find('\n');
    std::string_view l = sdp.substr(0, nl);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!l.empty()) out.push_back(l);
    if (nl == std::string_view::npos) break;
    sdp.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<H264Choice> chooseH264(std::string_view offer) {
  for (const auto& s : sections(offer)) {
    if (s.media != "video") continue;
    std::vector<int> h264;
    std::vector<std::pair<int, std::string>> fmtps;
    std::string mid;
    int playoutDelay = 0;
    std::vector<int> remb;  // payload types with the receiver's estimate
    bool rembAll = false;
    for (auto a : s.attrs) {
      if (startsWith(a, "a=extmap:")) {
        // a=extmap:<id>[/<direction>] <uri> [<attributes>]
        std::string_view rest = a.substr(9);
        const auto sp = rest.find(' ');
        if (sp == std::string_view::npos) continue;
        std::string_view id = rest.substr(0, std::min(sp, rest.find('/')));
        const std::string attrs = util::trimSpace(rest.substr(sp + 1));
        const std::string_view uri = std::string_view(attrs).substr(0, attrs.find(' '));
        if (auto n = toInt(id); n && uri == kPlayoutDelayUri && *n >= 1 && *n <= 14)
          playoutDelay = *n;
      } else if (auto m = attrWithPt(a, "a=rtpmap:")) {
        if (util::toUpper(std::string(m->second)).rfind("H264/90000", 0) == 0)
          h264.push_back(m->first);
      } else if (auto f = attrWithPt(a, "a=fmtp:")) {
        fmtps.emplace_back(f->first, std::string(util::trimSpace(f->second)));
      } else if (startsWith(a, "a=mid:")) {
        mid = std::string(a.substr(6));
      } else if (startsWith(a, "a=rtcp-fb:")) {
        // a=rtcp-fb:<pt or *> <type> [<parameters>]
        std::string_view rest = a.substr(10);
        const auto sp = rest.find(' ');
        if (sp != std::string_view::npos && util::trimSpace(rest.substr(sp + 1)) == "goog-remb") {
          if (rest.substr(0, sp) == "*")
            rembAll = true;
          else if (auto n = toInt(rest.substr(0, sp)))
            remb.push_back(*n);
        }
      }
    }
    // Rank in the order of the m= line (the offerer's preference).
    std::optional<H264Choice> best;
    int bestRank = 99;
    std::vector<int> order = s.formats;
    for (int pt : h264)
      if (std::find(order.begin(), order.end(), pt) == order.end()) order.push_back(pt);
    for (int pt : order) {
      if (std::find(h264.begin(), h264.end(), pt) == h264.end()) continue;
      std::string params;
      for (auto& [fpt, p] : fmtps)
        if (fpt == pt) params = p;
      Fmtp f = parseFmtp(params);
      if (f.packetizationMode != "1") continue;
      int rank = 99;
      if (startsWith(f.profileLevelId, "42e0"))
        rank = 0;
      else if (f.profileLevelId.empty() || startsWith(f.profileLevelId, "4200"))
        rank = 1;
      if (rank < bestRank) {
        bestRank = rank;
        best = H264Choice{pt, s.index, mid, params, f.profileLevelId};
      }
    }
    if (best) {
      best->playoutDelayId = playoutDelay;
      best->remb = rembAll || std::find(remb.begin(), remb.end(), best->payloadType) != remb.end();
      return best;
    }
  }
  return std::nullopt;
}

std::string mediaMid(std::string_view sdp, int mline) {
  auto secs = sections(sdp);
  if (mline < 0 || mline >= static_cast<int>(secs.size())) return {};
  for (auto a : secs[mline].attrs)
    if (startsWith(a, "a=mid:")) return std::string(a.substr(6));
  return {};
}

std::string iceUfrag(std::string_view sdp) {
  for (auto l : lines(sdp))
    if (startsWith(l, "a=ice-ufrag:")) return std::string(l.substr(12));
  return {};
}

std::uint64_t peerMaxMessageSize(std::string_view sdp) {
  bool inApp = false, sawApp = false;
  std::uint64_t found = 0;
  bool have = false;
  for (auto l : lines(sdp)) {
    if (startsWith(l, "m=")) {
      if (sawApp) break;  // the first data-channel section decides
      inApp = startsWith(l, "m=application ");
      sawApp = inApp;
      continue;
    }
    if (!inApp || !startsWith(l, "a=max-message-size:")) continue;
    std::uint64_t v = 0;
    bool digits = false;
    for (char c : l.substr(19)) {
      if (c < '0' || c > '9') break;
      digits = true;
      v = v > (UINT64_MAX - 9) / 10 ? UINT64_MAX : v * 10 + static_cast<unsigned>(c - '0');
    }
    if (!digits) continue;
    found = v;
    have = true;
  }
  if (!sawApp) return 0;
  if (!have) return 65536;
  return found == 0 ? UINT64_MAX : found;
}

bool bundled(std::string_view sdp) {
  for (auto l : lines(sdp))
    if (startsWith(l, "a=group:BUNDLE")) return true;
  return false;
}

std::string patchAnswer(std::string_view answer, const std::optional<H264Choice>& h264,
                        std::uint32_t maxMessageSize) {
  std::vector<std::string> out;
  auto ls = lines(answer);
  int index = -1;
  std::string media;
  // Per section: where to add lines that are missing at its end.
  bool haveFmtp = false, haveMaxMsg = false, haveDelay = false, haveRemb = false;
  std::size_t rtpmapAt = std::string::npos, sctpAt = std::string::npos;
  std::size_t midAt = std::string::npos;
  const std::string delayPrefix =
      h264 && h264->playoutDelayId > 0 ? "a=extmap:" + std::to_string(h264->playoutDelayId) : "";
  const std::string fmtpPrefix = h264 ? "a=fmtp:" + std::to_string(h264->payloadType) + " " : "";
  const std::string rtpmapPrefix =
      h264 ? "a=rtpmap:" + std::to_string(h264->payloadType) + " " : "";
  const std::string rembLine =
      h264 && h264->remb ? "a=rtcp-fb:" + std::to_string(h264->payloadType) + " goog-remb" : "";
  auto finishSection = [&] {
    bool isVideo = h264 && index == h264->mline && media == "video";
    // The receiver's estimate, when the offer asks for it, right after the payload's rtpmap.
    if (isVideo && !rembLine.empty() && !haveRemb && rtpmapAt != std::string::npos)
      out.insert(out.begin() + static_cast<long>(rtpmapAt) + 1, rembLine);
    if (isVideo && !haveFmtp && !h264->fmtp.empty() && rtpmapAt != std::string::npos)
      out.insert(out.begin() + static_cast<long>(rtpmapAt) + 1, fmtpPrefix + h264->fmtp);
    // The playout-delay extension that our packets carry, right after the section's a=mid.
    if (isVideo && !delayPrefix.empty() && !haveDelay) {
      const std::string line = delayPrefix + " " + std::string(kPlayoutDelayUri);
      if (midAt != std::string::npos)
        out.insert(out.begin() + static_cast<long>(midAt) + 1, line);
      else
        out.push_back(line);
    }
    if (media == "application" && !haveMaxMsg) {
      std::string line = "a=max-message-size:" + std::to_string(maxMessageSize);
      if (sctpAt != std::string::npos)
        out.insert(out.begin() + static_cast<long>(sctpAt) + 1, line);
      else
        out.push_back(line);
    }
  };
  for (auto l : ls) {
    if (startsWith(l, "m=")) {
      if (index >= 0) finishSection();
      index++;
      media = std::string(l.substr(
          2, l.find(' ') == std::string_view::npos ? std::string_view::npos : l.find(' ') - 2));
      haveFmtp = haveMaxMsg = haveDelay = haveRemb = false;
      rtpmapAt = sctpAt = midAt = std::string::npos;
      out.emplace_back(l);
      continue;
    }
    bool isVideo = h264 && index == h264->mline && media == "video";
    if (isVideo && startsWith(l, fmtpPrefix) && !h264->fmtp.empty()) {
      haveFmtp = true;
      out.push_back(fmtpPrefix + h264->fmtp);
      continue;
    }
    if (isVideo && startsWith(l, rtpmapPrefix)) rtpmapAt = out.size();
    if (isVideo && startsWith(l, "a=mid:")) midAt = out.size();
    if (isVideo && !rembLine.empty() && l == rembLine) haveRemb = true;
    if (isVideo && !delayPrefix.empty() &&
        (startsWith(l, delayPrefix + " ") || startsWith(l, delayPrefix + "/")))
      haveDelay = true;
    if (media == "application" && startsWith(l, "a=sctp-port:")) sctpAt = out.size();
    if (media == "application" && startsWith(l, "a=max-message-size:")) haveMaxMsg = true;
    out.emplace_back(l);
  }
  if (index >= 0) finishSection();
  std::string text;
  for (auto& l : out) {
    text += l;
    text += "\r\n";
  }
  return text;
}

}  // namespace rtc::sdp
