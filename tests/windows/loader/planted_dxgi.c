/* A stand-in dxgi.dll as someone would leave it in a Downloads folder: it records being loaded
   (into the file named by ORVANE_PLANTED_MARK) and hands the factory calls to the system's
   dxgi.dll, so that a program that loads it works as usual. */
#include <windows.h>

typedef HRESULT(WINAPI* factoryFn)(const GUID*, void**);
typedef HRESULT(WINAPI* factory2Fn)(UINT, const GUID*, void**);

static FARPROC systemDxgi(const char* name) {
  static HMODULE real;
  if (!real) {
    wchar_t path[MAX_PATH + 16];
    UINT n = GetSystemDirectoryW(path, MAX_PATH);
    lstrcpyW(path + n, L"\\dxgi.dll");
    real = LoadLibraryW(path);
  }
  return real ? GetProcAddress(real, name) : NULL;
}

__declspec(dllexport) HRESULT WINAPI CreateDXGIFactory(const GUID* iid, void** out) {
  factoryFn f = (factoryFn)(void*)systemDxgi("CreateDXGIFactory");
  return f ? f(iid, out) : E_NOTIMPL;
}

__declspec(dllexport) HRESULT WINAPI CreateDXGIFactory1(const GUID* iid, void** out) {
  factoryFn f = (factoryFn)(void*)systemDxgi("CreateDXGIFactory1");
  return f ? f(iid, out) : E_NOTIMPL;
}

__declspec(dllexport) HRESULT WINAPI CreateDXGIFactory2(UINT flags, const GUID* iid, void** out) {
  factory2Fn f = (factory2Fn)(void*)systemDxgi("CreateDXGIFactory2");
  return f ? f(flags, iid, out) : E_NOTIMPL;
}

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)self;
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    wchar_t mark[1024];
    DWORD n = GetEnvironmentVariableW(L"ORVANE_PLANTED_MARK", mark, 1024);
    if (n > 0 && n < 1024) {
      HANDLE h = CreateFileW(mark, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
  }
  return TRUE;
}
