// A scripted layer's hold on a test program's import slots: the __imp_ symbols through which
// the program (the test's own calls included) reaches the system's functions. While the value
// lives, each patched slot leads to the layer's function, which may call the system's.
#pragma once

#include <windows.h>

#include <utility>
#include <vector>

namespace wintest {

class ImportSlots {
 public:
  ImportSlots() = default;
  ~ImportSlots() {
    for (auto it = patched_.rbegin(); it != patched_.rend(); ++it) write(it->first, it->second);
  }
  ImportSlots(const ImportSlots&) = delete;
  ImportSlots& operator=(const ImportSlots&) = delete;

  // Points *slot at mine; *real gets the function it led to.
  template <class F>
  void patch(F* slot, F mine, F* real) {
    *real = *slot;
    patched_.emplace_back(reinterpret_cast<void**>(slot), reinterpret_cast<void*>(*slot));
    write(reinterpret_cast<void**>(slot), reinterpret_cast<void*>(mine));
  }

 private:
  static void write(void** slot, void* v) {
    DWORD was = 0;
    VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &was);
    *slot = v;
    VirtualProtect(slot, sizeof *slot, was, &was);
  }

  std::vector<std::pair<void**, void*>> patched_;
};

}  // namespace wintest
