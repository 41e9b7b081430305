// Child processes on Windows: CreateProcessW with the exact command line, a hidden window and
// CREATE_NO_WINDOW; the child inherits only its own pipe ends (an explicit handle list). A
// program given by its bare name is looked up in the system folders and the absolute folders
// of PATH, never in the program's own folder or the working folder. Each child runs in a job
// of its own. killTree runs the system's "taskkill /T /F /PID" and falls back to ending the
// job (the child and everything it started), then the child alone.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/environ.h"
#include "platform/exec.h"
#include "platform/windows/syserr_text.h"
#include "util/text.h"

namespace platform {
namespace {

std::wstring wide(const std::string& s) {
  std::u16string u = util::toUTF16(s);
  return std::wstring(u.begin(), u.end());
}

void closeH(HANDLE& h) {
  if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = nullptr;
}

std::wstring systemDir() {
  wchar_t buf[MAX_PATH + 1];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
  return n > 0 && n <= MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

std::wstring windowsDir() {
  wchar_t buf[MAX_PATH + 1];
  UINT n = GetSystemWindowsDirectoryW(buf, MAX_PATH + 1);
  return n > 0 && n <= MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

bool isFile(const std::wstring& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// "C:\..." or "\\server\...": a folder that does not depend on the working folder.
bool isAbsolute(const std::wstring& d) {
  if (d.size() >= 3 && d[1] == L':' && (d[2] == L'\\' || d[2] == L'/')) return true;
  return d.size() >= 2 && (d[0] == L'\\' || d[0] == L'/') && (d[1] == L'\\' || d[1] == L'/');
}

bool isBareName(const std::wstring& p) { return p.find_first_of(L"\\/:") == std::wstring::npos; }

// A program named without a folder, found the way the system's search would find it but
// without the program's own folder and the working folder, which that search tries first: a
// file planted there (a support program is often run from Downloads) must not run in place
// of a system program. Order: the system folder, the Windows folder, PowerShell's folder,
// then the absolute folders of PATH. "" when it is nowhere.
std::wstring findProgram(const std::wstring& name) {
  std::vector<std::wstring> dirs;
  std::wstring sys = systemDir();
  if (!sys.empty()) dirs.push_back(sys);
  if (std::wstring win = windowsDir(); !win.empty()) dirs.push_back(win);
  if (!sys.empty()) dirs.push_back(sys + L"\\WindowsPowerShell\\v1.0");
  std::wstring path = wide(getEnv("PATH"));
  for (std::size_t i = 0; i <= path.size();) {
    std::size_t j = path.find(L';', i);
    if (j == std::wstring::npos) j = path.size();
    std::wstring d = path.substr(i, j - i);
    i = j + 1;
    if (d.size() >= 2 && d.front() == L'"' && d.back() == L'"') d = d.substr(1, d.size() - 2);
    if (isAbsolute(d)) dirs.push_back(d);
  }
  std::vector<std::wstring> names{name};
  if (name.find(L'.') == std::wstring::npos) names.push_back(name + L".exe");
  for (const auto& d : dirs) {
    std::wstring base = d;
    if (base.back() != L'\\' && base.back() != L'/') base += L'\\';
    for (const auto& n : names)
      if (isFile(base + n)) return base + n;
  }
  return L"";
}

struct Pipe {
  HANDLE r = nullptr, w = nullptr;
  ~Pipe() {
    closeH(r);
    closeH(w);
  }
  // `childReads`: the read end goes to the child, else the write end.
  bool open(bool childReads) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!CreatePipe(&r, &w, &sa, 0)) return false;
    // Only the child's end stays inheritable.
    SetHandleInformation(childReads ? w : r, HANDLE_FLAG_INHERIT, 0);
    return true;
  }
};

bool taskkillTree(std::int64_t pid);

// The pseudo console functions (Windows 10 1809 on), loaded by name from kernel32.
struct conptyApi {
  using Create = HRESULT(WINAPI*)(COORD, HANDLE, HANDLE, DWORD, void**);
  using Resize = HRESULT(WINAPI*)(void*, COORD);
  using Close = void(WINAPI*)(void*);
  Create create = nullptr;
  Resize resize = nullptr;
  Close close = nullptr;
  bool ok() const { return create && resize && close; }
};

const conptyApi& conpty() {
  static const conptyApi api = [] {
    conptyApi a;
    HMODULE k = LoadLibraryExW(L"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!k) return a;
    a.create = reinterpret_cast<conptyApi::Create>(
        reinterpret_cast<void*>(GetProcAddress(k, "CreatePseudoConsole")));
    a.resize = reinterpret_cast<conptyApi::Resize>(
        reinterpret_cast<void*>(GetProcAddress(k, "ResizePseudoConsole")));
    a.close = reinterpret_cast<conptyApi::Close>(
        reinterpret_cast<void*>(GetProcAddress(k, "ClosePseudoConsole")));
    return a;
  }();
  return api;
}

COORD consoleSize(const TerminalSize& t) {
  return COORD{static_cast<SHORT>(t.cols), static_cast<SHORT>(t.rows)};
}

class WinProcess final : public Process {
 public:
  // console: the pseudo console the process runs on, owned from here on (nullptr: pipes).
  WinProcess(PROCESS_INFORMATION pi, HANDLE job, HANDLE in, HANDLE out, HANDLE err,
             void* console = nullptr)
      : proc_(pi.hProcess),
        job_(job),
        pid_(pi.dwProcessId),
        in_(in),
        out_(out),
        err_(err),
        console_(console),
        terminal_(console != nullptr) {
    CloseHandle(pi.hThread);
  }
  ~WinProcess() override {
    closeConsole();
    closeH(in_);
    closeH(out_);
    closeH(err_);
    closeH(job_);  // without kill-on-close: what the child left running goes on
    closeH(proc_);
  }

  std::int64_t pid() const override { return pid_; }

  util::Result<std::size_t> read(char* buf, std::size_t n) override { return readH(out_, buf, n); }
  util::Result<std::size_t> readErr(char* buf, std::size_t n) override {
    return readH(err_, buf, n);
  }

  util::Status write(std::string_view data) override {
    std::lock_guard lk(wmu_);
    while (!data.empty()) {
      if (!in_ || closing_) return util::fail(winErrorText(ERROR_INVALID_HANDLE));
      DWORD put = 0;
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
      if (!WriteFile(in_, data.data(), chunk, &put, nullptr))
        return util::fail(winErrorText(GetLastError()));
      data.remove_prefix(put);
    }
    return util::ok();
  }

  void closeStdin() override {
    closing_ = true;
    // A write blocked on a full pipe is released by cancelling it before the handle closes.
    if (in_) CancelIoEx(in_, nullptr);
    std::lock_guard lk(wmu_);
    closeH(in_);
  }

  int wait() override {
    std::lock_guard w(waitMu_);
    if (WaitForSingleObject(proc_, INFINITE) != WAIT_OBJECT_0) return -1;
    // The pseudo console outlives its client: closing it ends the output, so that the reader
    // sees the end after the last of it.
    closeConsole();
    DWORD code = 0;
    if (!GetExitCodeProcess(proc_, &code)) return -1;
    std::lock_guard lk(mu_);
    exited_ = true;
    return static_cast<int>(code);
  }

  util::Status resize(const TerminalSize& size) override {
    if (!terminal_) return util::fail("not a terminal");
    std::lock_guard lk(conMu_);
    if (!console_) return util::fail(winErrorText(ERROR_INVALID_HANDLE));
    HRESULT hr = conpty().resize(console_, consoleSize(size));
    if (FAILED(hr)) return util::fail(winErrorText(static_cast<unsigned long>(hr)));
    return util::ok();
  }

  bool exited() const override {
    std::lock_guard lk(mu_);
    return exited_;
  }

  util::Status killTree() override {
    {
      std::lock_guard lk(mu_);
      if (exited_) return util::ok();
    }
    // The process handle stays open until destruction, so the id cannot be reused meanwhile.
    if (taskkillTree(pid_)) return util::ok();
    // taskkill missing or refused (Wine refuses /T): the job holds the whole tree.
    if (job_ && TerminateJobObject(job_, 1)) return util::ok();
    if (!TerminateProcess(proc_, 1)) return util::fail(winErrorText(GetLastError()));
    return util::ok();
  }

 private:
  void closeConsole() {
    std::lock_guard lk(conMu_);
    if (console_) conpty().close(console_);
    console_ = nullptr;
  }

  static util::Result<std::size_t> readH(HANDLE h, char* buf, std::size_t n) {
    if (!h) return std::size_t{0};
    DWORD got = 0;
    if (!ReadFile(h, buf, static_cast<DWORD>(std::min<std::size_t>(n, 1 << 30)), &got, nullptr)) {
      DWORD e = GetLastError();
      if (e == ERROR_BROKEN_PIPE) return std::size_t{0};
      return util::fail(winErrorText(e));
    }
    return static_cast<std::size_t>(got);
  }

  HANDLE proc_;
  HANDLE job_;
  const DWORD pid_;
  std::mutex wmu_;
  std::atomic<bool> closing_{false};
  HANDLE in_;
  HANDLE out_;
  HANDLE err_;
  std::mutex conMu_;  // guards console_
  void* console_;
  const bool terminal_;
  std::mutex waitMu_;
  mutable std::mutex mu_;
  bool exited_ = false;
};

// Runs a program with a prepared command line hidden and waits for it.
util::Result<DWORD> runHidden(const std::wstring& program, const std::wstring& cmdLine) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  std::wstring line = cmdLine;
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &si, &pi))
    return util::fail(winErrorText(GetLastError()));
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, 30000);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return code;
}

// "taskkill /T /F /PID": true when it ran and reported success. From the system folder only,
// never a taskkill of the program's own or the working folder.
bool taskkillTree(std::int64_t pid) {
  std::wstring sys = systemDir();
  if (sys.empty()) return false;
  auto code = runHidden(sys + L"\\taskkill.exe", L"taskkill /T /F /PID " + std::to_wstring(pid));
  return code && *code == 0;
}

}  // namespace

namespace {

std::wstring programPath(const ProcessOptions& opts) {
  std::wstring program = wide(opts.program);
  if (!program.empty() && isBareName(program)) program = findProgram(program);
  return program;
}

struct started {
  PROCESS_INFORMATION pi{};
  HANDLE job = nullptr;
};

// Starts the child suspended, puts it in a job of its own (so that nothing it starts escapes
// the job) and lets it run; the system's error text on failure.
util::Result<started> createInJob(const ProcessOptions& opts, STARTUPINFOEXW& si, BOOL inherit,
                                  DWORD flags) {
  std::wstring program = programPath(opts);
  std::wstring cmdLine = wide(opts.commandLine);
  std::wstring dir = wide(opts.workDir);
  if (program.empty() && !opts.program.empty())
    return util::fail(winErrorText(ERROR_FILE_NOT_FOUND));
  started st;
  if (!CreateProcessW(program.empty() ? nullptr : program.c_str(), cmdLine.data(), nullptr, nullptr,
                      inherit, flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED, nullptr,
                      dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &st.pi))
    return util::fail(winErrorText(GetLastError()));
  st.job = CreateJobObjectW(nullptr, nullptr);
  if (st.job && !AssignProcessToJobObject(st.job, st.pi.hProcess)) closeH(st.job);
  ResumeThread(st.pi.hThread);
  return st;
}

// On a pseudo console: its input and output are our pipes' other ends; the child gets no
// handle of ours (its standard handles, left empty, are the console's).
util::Result<ProcessPtr> startOnConsole(const ProcessOptions& opts) {
  const conptyApi& api = conpty();
  if (!api.ok()) return util::fail(winErrorText(ERROR_PROC_NOT_FOUND));
  HANDLE inR = nullptr, inW = nullptr, outR = nullptr, outW = nullptr;
  if (!CreatePipe(&inR, &inW, nullptr, 0)) return util::fail(winErrorText(GetLastError()));
  if (!CreatePipe(&outR, &outW, nullptr, 0)) {
    DWORD e = GetLastError();
    closeH(inR);
    closeH(inW);
    return util::fail(winErrorText(e));
  }
  void* console = nullptr;
  HRESULT hr = api.create(consoleSize(*opts.terminal), inR, outW, 0, &console);
  // The console holds its own copies of its ends.
  closeH(inR);
  closeH(outW);
  if (FAILED(hr)) {
    closeH(inW);
    closeH(outR);
    return util::fail(winErrorText(static_cast<unsigned long>(hr)));
  }
  auto fail = [&](DWORD e) {
    api.close(console);
    closeH(inW);
    closeH(outR);
    return util::fail(winErrorText(e));
  };

  constexpr DWORD_PTR kPseudoConsoleAttribute = 0x00020016;  // PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::string attrBuf(attrSize, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) return fail(GetLastError());
  if (!UpdateProcThreadAttribute(attrs, 0, kPseudoConsoleAttribute, console, sizeof console,
                                 nullptr, nullptr)) {
    DWORD e = GetLastError();
    DeleteProcThreadAttributeList(attrs);
    return fail(e);
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  // Empty standard handles: without the flag the agent's own would be handed down.
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.lpAttributeList = attrs;

  auto st = createInJob(opts, si, FALSE, 0);
  DeleteProcThreadAttributeList(attrs);
  if (!st) {
    api.close(console);
    closeH(inW);
    closeH(outR);
    return util::fail(st.error());
  }
  return ProcessPtr(std::make_shared<WinProcess>(st->pi, st->job, inW, outR, nullptr, console));
}

}  // namespace

util::Result<ProcessPtr> startProcess(const ProcessOptions& opts) {
  if (opts.terminal) return startOnConsole(opts);
  Pipe in, out, err;
  if ((opts.pipeStdin && !in.open(true)) || !out.open(false) ||
      (!opts.mergeStderr && !err.open(false)))
    return util::fail(winErrorText(GetLastError()));

  HANDLE nul = nullptr;
  if (!opts.pipeStdin) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                      0, nullptr);
  }
  HANDLE childIn = opts.pipeStdin ? in.r : nul;
  HANDLE childErr = opts.mergeStderr ? out.w : err.w;
  HANDLE list[3] = {childIn, out.w, childErr};
  DWORD count = childErr == out.w ? 2 : 3;

  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::string attrBuf(attrSize, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) ||
      !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list,
                                 count * sizeof(HANDLE), nullptr, nullptr)) {
    DWORD e = GetLastError();
    if (nul) CloseHandle(nul);
    return util::fail(winErrorText(e));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = childIn;
  si.StartupInfo.hStdOutput = out.w;
  si.StartupInfo.hStdError = childErr;
  si.lpAttributeList = attrs;

  auto st = createInJob(opts, si, TRUE, CREATE_NO_WINDOW);
  DeleteProcThreadAttributeList(attrs);
  if (nul) CloseHandle(nul);
  if (!st) return util::fail(st.error());

  auto p = std::make_shared<WinProcess>(st->pi, st->job, in.w, out.r, err.r);
  in.w = out.r = err.r = nullptr;
  return ProcessPtr(std::move(p));
}

util::Status killTree(std::int64_t pid) {
  if (pid <= 0) return util::ok();
  if (taskkillTree(pid)) return util::ok();
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (!h) return util::fail(winErrorText(GetLastError()));
  BOOL ok = TerminateProcess(h, 1);
  DWORD e = GetLastError();
  CloseHandle(h);
  if (!ok) return util::fail(winErrorText(e));
  return util::ok();
}

}  // namespace platform
