// The agent package's custom actions, run by Windows Installer as LocalSystem (deferred, no
// impersonation). ConfigureAgent gets "<folder>\t<server>\t<device>\t<level>\t<secret>" as its
// CustomActionData (the secret last, so that it may hold any character): it protects the
// program's folder, lets services generate the secure attention sequence and stores the device
// identity as `orvane-agent install` does; with no device and no secret it keeps the stored
// identity (an upgrade). QuoteServicePath gets the installed program's path and gives the service
// the command line `install` gives it (Windows Installer implementations differ in quoting the
// path, which holds a space). RemoveAgent puts the policy back and deletes the identity, unless
// MarkUpgrade (run by a newer package before it removes this one) said the removal is an
// upgrade's; it also undoes a first installation that fails after ConfigureAgent ran. Nothing of
// the data reaches the installer's log.
#include <windows.h>
// After windows.h:
#include <msi.h>
#include <msiquery.h>

#include <string>
#include <vector>

#include "platform/windows/agent_install_win32.h"
#include "util/text.h"

namespace {

std::string narrow(const std::wstring& w) {
  return util::fromUTF16(std::u16string(w.begin(), w.end()));
}

void logLine(MSIHANDLE install, const std::string& text) {
  MSIHANDLE rec = MsiCreateRecord(0);
  std::u16string w = util::toUTF16("orvane-agent: " + text);
  MsiRecordSetStringW(rec, 0, reinterpret_cast<const wchar_t*>(w.c_str()));
  MsiProcessMessage(install, INSTALLMESSAGE_INFO, rec);
  MsiCloseHandle(rec);
}

UINT failed(MSIHANDLE install, const std::string& text) {
  logLine(install, text);
  return ERROR_INSTALL_FAILURE;
}

std::wstring actionData(MSIHANDLE install) {
  wchar_t none[1] = L"";
  DWORD n = 0;
  if (MsiGetPropertyW(install, L"CustomActionData", none, &n) != ERROR_MORE_DATA) return L"";
  std::wstring buf(n + 1, L'\0');
  n = static_cast<DWORD>(buf.size());
  if (MsiGetPropertyW(install, L"CustomActionData", buf.data(), &n) != ERROR_SUCCESS) return L"";
  buf.resize(n);
  return buf;
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall ConfigureAgent(MSIHANDLE install) {
  std::string data = narrow(actionData(install));
  std::vector<std::string> f;
  std::size_t at = 0;
  for (int i = 0; i < 4; i++) {
    std::size_t tab = data.find('\t', at);
    if (tab == std::string::npos) return failed(install, "the action's data is malformed");
    f.push_back(data.substr(at, tab - at));
    at = tab + 1;
  }
  platform::AgentIdentity id{
      .device = f[2], .secret = data.substr(at), .server = f[1], .level = f[3]};
  std::string folder = f[0];
  while (folder.size() > 3 && folder.back() == '\\') folder.pop_back();
  platform::takeAgentUpgradeMark();
  // Refused before anything is changed.
  bool keep = id.device.empty() && id.secret.empty();
  if (keep && !platform::loadAgentIdentity())
    return failed(install, "DEVICEID and SECRET must be given: no device identity is stored");
  if (!keep && (id.device.empty() || id.secret.empty()))
    return failed(install, "DEVICEID and SECRET must be given together");
  if (auto r = platform::protectAgentFolder(folder); !r) return failed(install, r.error().text());
  if (auto r = platform::allowServiceSAS(); !r) return failed(install, r.error().text());
  if (keep) {
    logLine(install, "the stored device identity is kept");
    return ERROR_SUCCESS;
  }
  if (auto r = platform::saveAgentIdentity(id); !r) return failed(install, r.error().text());
  logLine(install, "the device identity is stored");
  return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT __stdcall QuoteServicePath(MSIHANDLE install) {
  if (auto r = platform::setAgentServiceProgram(narrow(actionData(install))); !r)
    return failed(install, r.error().text());
  return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT __stdcall MarkUpgrade(MSIHANDLE install) {
  if (auto r = platform::markAgentUpgrade(); !r) return failed(install, r.error().text());
  return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT __stdcall RemoveAgent(MSIHANDLE install) {
  if (platform::takeAgentUpgradeMark()) {
    logLine(install, "an upgrade: the identity is kept for the new version");
    return ERROR_SUCCESS;
  }
  if (auto r = platform::restoreServiceSAS(); !r) return failed(install, r.error().text());
  if (auto r = platform::deleteAgentIdentity(); !r) return failed(install, r.error().text());
  return ERROR_SUCCESS;
}
