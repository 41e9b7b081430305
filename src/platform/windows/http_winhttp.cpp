// The HTTP GET on Windows, through WinHTTP: the user's and the system's proxy settings, the Windows
// certificate store for TLS, and WinHTTP's own redirect handling (at most 10).
//
// WinHTTP has time-outs per step only. The request therefore runs on a task of its own whose
// step time-outs are what remains of the budget, and the caller waits for it at most the whole
// budget; a request still running then finishes (within its own time-outs) unobserved.
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "platform/windows/syserr_text.h"
#include "util/text.h"
#include "util/thread.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

std::wstring wide(const std::string& s) {
  std::u16string w = util::toUTF16(s);
  return std::wstring(w.begin(), w.end());
}

// WinHTTP's own error codes have their texts in winhttp.dll.
std::string httpErrorText(DWORD code) {
  wchar_t* msg = nullptr;
  HMODULE mod = GetModuleHandleW(L"winhttp.dll");
  DWORD n = 0;
  if (mod && code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST)
    n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                           FORMAT_MESSAGE_IGNORE_INSERTS,
                       mod, code, 0, reinterpret_cast<LPWSTR>(&msg), 0, nullptr);
  if (n && msg) {
    std::string text = util::trimSpace(util::fromUTF16(reinterpret_cast<const char16_t*>(msg)));
    LocalFree(msg);
    return text;
  }
  if (msg) LocalFree(msg);
  return winErrorText(code);
}

util::Failure stepFailed(const char* step) {
  DWORD e = GetLastError();
  return util::fail(std::string(step) + ": " + httpErrorText(e));
}

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET x) : h(x) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
  explicit operator bool() const { return h != nullptr; }
};

// The system's proxy settings. The user's Internet settings first: a proxy set there is used
// with its bypass list, and an automatic configuration (WPAD or a PAC script) is applied per
// URL. Without either, WinHTTP's automatic proxy (Windows 8.1 and later: the system's settings
// and WPAD), else WinHTTP's own default (`netsh winhttp`).
struct ProxyPlan {
  HINTERNET session = nullptr;
  bool autoConfig = false;  // the proxy comes from WPAD or a PAC script, per URL
  std::wstring pacUrl;      // the PAC script's address, when one is configured
};

ProxyPlan openSession() {
  const wchar_t* agent = L"Orvane";
  ProxyPlan p;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (WinHttpGetIEProxyConfigForCurrentUser(&ie)) {
    if (ie.lpszProxy && *ie.lpszProxy)
      p.session = WinHttpOpen(
          agent, WINHTTP_ACCESS_TYPE_NAMED_PROXY, ie.lpszProxy,
          ie.lpszProxyBypass && *ie.lpszProxyBypass ? ie.lpszProxyBypass : WINHTTP_NO_PROXY_BYPASS,
          0);
    else if (ie.fAutoDetect || (ie.lpszAutoConfigUrl && *ie.lpszAutoConfigUrl))
      p.autoConfig = true;
    if (ie.lpszAutoConfigUrl) p.pacUrl = ie.lpszAutoConfigUrl;
    if (ie.lpszProxy) GlobalFree(ie.lpszProxy);
    if (ie.lpszProxyBypass) GlobalFree(ie.lpszProxyBypass);
    if (ie.lpszAutoConfigUrl) GlobalFree(ie.lpszAutoConfigUrl);
  }
  if (p.session) return p;
  if (p.autoConfig)
    p.session = WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
  if (!p.session)
    p.session = WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
  if (!p.session)
    p.session = WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
  return p;
}

// Applies a proxy found by WPAD or the PAC script to the request; none found means direct.
void applyAutoProxy(const ProxyPlan& p, HINTERNET request, const std::wstring& url) {
  WINHTTP_AUTOPROXY_OPTIONS o{};
  if (!p.pacUrl.empty()) {
    o.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    o.lpszAutoConfigUrl = p.pacUrl.c_str();
  } else {
    o.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    o.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  o.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetProxyForUrl(p.session, url.c_str(), &o, &info)) return;
  WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
  if (info.lpszProxy) GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass) GlobalFree(info.lpszProxyBypass);
}

util::Result<HttpResponse> get(const std::string& url8, Clock::time_point deadline,
                               std::size_t maxBody) {
  std::wstring url = wide(url8);
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &uc)) return stepFailed("parse URL");
  if (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS)
    return util::fail("unsupported protocol scheme");
  std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
  std::wstring path(uc.lpszUrlPath, uc.dwUrlPathLength);
  path.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  // Every step may take what is left of the budget.
  auto setTimeouts = [&](HINTERNET h) -> bool {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    int ms = static_cast<int>(std::min<long long>(left.count(), 0x7fffffff));
    return WinHttpSetTimeouts(h, ms, ms, ms, ms) != FALSE;
  };

  ProxyPlan plan = openSession();
  Handle session(plan.session);
  if (!session) return stepFailed("WinHttpOpen");
  if (!setTimeouts(session.h)) return util::fail("timeout");
  Handle conn(WinHttpConnect(session.h, host.c_str(), uc.nPort, 0));
  if (!conn) return stepFailed("WinHttpConnect");
  Handle req(WinHttpOpenRequest(conn.h, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                WINHTTP_DEFAULT_ACCEPT_TYPES,
                                uc.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
  if (!req) return stepFailed("WinHttpOpenRequest");
  if (plan.autoConfig) applyAutoProxy(plan, req.h, url);
  DWORD redirects = 10;
  WinHttpSetOption(req.h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects,
                   sizeof redirects);
  if (!setTimeouts(req.h)) return util::fail("timeout");
  if (!WinHttpSendRequest(req.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                          0))
    return stepFailed("send request");
  if (!setTimeouts(req.h)) return util::fail("timeout");
  if (!WinHttpReceiveResponse(req.h, nullptr)) return stepFailed("receive response");

  HttpResponse out;
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return stepFailed("status");
  out.status = static_cast<int>(status);
  std::vector<char> buf(16384);
  for (;;) {
    if (!setTimeouts(req.h)) return util::fail("timeout");
    DWORD n = 0;
    if (!WinHttpReadData(req.h, buf.data(), static_cast<DWORD>(buf.size()), &n))
      return stepFailed("read body");
    if (n == 0) break;
    if (out.body.size() + n > maxBody) return util::fail("response body too large");
    out.body.append(buf.data(), n);
  }
  return out;
}

struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<util::Result<HttpResponse>> result;
};

}  // namespace

util::Result<HttpResponse> httpGet(const std::string& url, std::chrono::milliseconds timeout,
                                   std::size_t maxBody) {
  const auto deadline = Clock::now() + timeout;
  auto p = std::make_shared<Pending>();
  auto started = util::startDetached([p, url, deadline, maxBody] {
    auto r = get(url, deadline, maxBody);
    std::lock_guard lk(p->mu);
    p->result.emplace(std::move(r));
    p->cv.notify_all();
  });
  if (!started) return util::fail(started.error());
  std::unique_lock lk(p->mu);
  if (!p->cv.wait_until(lk, deadline, [&] { return p->result.has_value(); }))
    return util::fail("timeout");
  return std::move(*p->result);
}

}  // namespace platform
