// The programs never load a library from their own folder: a dxgi.dll beside them (Wine told
// to prefer such a native copy) stays unloaded, at start-up and when the GPU capture is used.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "util/text.h"

namespace {

std::wstring wide(const std::string& s) {
  std::u16string u = util::toUTF16(s);
  return std::wstring(u.begin(), u.end());
}

// A build-tree file as Windows sees it: through Wine's Z: drive.
std::wstring winPath(const char* unixPath) {
  std::wstring p = L"Z:" + wide(unixPath);
  for (auto& c : p)
    if (c == L'/') c = L'\\';
  return p;
}

std::wstring fileName(const std::wstring& p) { return p.substr(p.rfind(L'\\') + 1); }

bool exists(const std::wstring& p) {
  return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A folder like Downloads: the program and the planted library side by side.
struct Downloads {
  std::wstring dir, mark;
  Downloads() {
    wchar_t tmp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, tmp);
    dir = std::wstring(tmp) + L"orvane-planted-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(dir.c_str(), nullptr);
    mark = dir + L"\\loaded.mark";
    CopyFileW(winPath(ORVANE_PLANTED_DLL).c_str(), (dir + L"\\dxgi.dll").c_str(), FALSE);
  }
  ~Downloads() {
    for (const wchar_t* n :
         {L"\\dxgi.dll", L"\\loaded.mark", L"\\orvane-support.exe", L"\\orvane-agent.exe"})
      DeleteFileW((dir + n).c_str());
    RemoveDirectoryW(dir.c_str());
  }
  std::wstring place(const char* exe) {
    std::wstring to = dir + L"\\" + fileName(winPath(exe));
    CopyFileW(winPath(exe).c_str(), to.c_str(), FALSE);
    return to;
  }
};

// Runs `exe` with `args` in `folder` until it exits or its output holds `until` (then it is
// ended); returns the output. Wine prefers a native dxgi.dll in this test (its CMake file).
std::string run(const std::wstring& exe, const std::string& args, const std::wstring& folder,
                const std::wstring& mark, const std::string& until) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  if (!CreatePipe(&rd, &wr, &sa, 0)) return "CreatePipe failed";
  SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  SetEnvironmentVariableW(L"ORVANE_PLANTED_MARK", mark.c_str());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = wr;
  si.hStdError = wr;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = L"\"" + exe + L"\" " + wide(args);
  BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                           folder.c_str(), &si, &pi);
  SetEnvironmentVariableW(L"ORVANE_PLANTED_MARK", nullptr);
  CloseHandle(wr);
  if (!ok) {
    CloseHandle(rd);
    return "CreateProcessW failed: " + std::to_string(GetLastError());
  }
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while ((until.empty() || out.find(until) == std::string::npos) &&
         ReadFile(rd, buf, sizeof buf, &n, nullptr) && n > 0)
    out.append(buf, n);
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 30000);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(rd);
  return out;
}

TEST(PlantedDll, TheStandInRecordsBeingLoaded) {
  Downloads d;
  wchar_t sys[MAX_PATH];
  GetSystemDirectoryW(sys, MAX_PATH);
  std::string dll = util::fromUTF16(std::u16string(d.dir.begin(), d.dir.end())) + "\\dxgi.dll";
  (void)run(std::wstring(sys) + L"\\rundll32.exe", "\"" + dll + "\",CreateDXGIFactory", d.dir,
            d.mark, "");
  EXPECT_TRUE(exists(d.mark));
}

TEST(PlantedDll, NeverLoadedBySupportEvenWhenItUsesTheGpu) {
  Downloads d;
  std::wstring exe = d.place(ORVANE_SUPPORT_EXE);
  // The self-test opens the GPU capture (factory, adapter, output, device) first of all.
  std::string out = run(exe, "-selftest -fps 5", d.dir, d.mark, "GPU capture");
  EXPECT_NE(out.find("GPU capture"), std::string::npos) << out;
  EXPECT_FALSE(exists(d.mark)) << "dxgi.dll was loaded from the program's folder";
}

TEST(PlantedDll, NeverLoadedByTheAgent) {
  Downloads d;
  std::wstring exe = d.place(ORVANE_AGENT_EXE);
  std::string out = run(exe, "-h", d.dir, d.mark, "");
  EXPECT_NE(out.find("server"), std::string::npos) << out;
  EXPECT_FALSE(exists(d.mark)) << "dxgi.dll was loaded from the program's folder";
}

}  // namespace
