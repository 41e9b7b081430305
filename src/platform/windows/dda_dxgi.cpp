// Desktop duplication: DXGI 1.2 output duplication of the output whose desktop rectangle is the
// monitor's, read back through a CPU-readable staging texture of Direct3D 11 and turned into
// the desktop's orientation while it is copied out.
#include <windows.h>

#include <d3d11.h>
#include <dxgi1_2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dda.h"
#include "platform/fastcap.h"
#include "platform/rotate.h"
#include "platform/windows/com_step.h"

struct ovdda {
  ID3D11Device* device;
  ID3D11DeviceContext* context;
  IDXGIOutputDuplication* dup;
  ID3D11Texture2D* staging;
  HMONITOR monitor;            // the monitor the output shows, to find it again
  std::int32_t turns;          // clockwise quarter turns from the image to the desktop
  std::int32_t width, height;  // the image as it comes (the monitor's own orientation)
  std::int32_t delivered;
};

namespace {

using platform::releaseCOM;
using platform::setStepError;

// Quarter turns for the duplication's rotation: the image comes unrotated.
std::int32_t turnsOf(DXGI_MODE_ROTATION r) {
  switch (r) {
    case DXGI_MODE_ROTATION_ROTATE90:
      return 1;
    case DXGI_MODE_ROTATION_ROTATE180:
      return 2;
    case DXGI_MODE_ROTATION_ROTATE270:
      return 3;
    default:
      return 0;
  }
}

// The attached output that `match` accepts, with its adapter; false when none does.
template <class Match>
bool findOutput(Match match, IDXGIAdapter1** adapterOut, IDXGIOutput** outputOut, char* err,
                std::int32_t errLen) {
  IDXGIFactory1* factory = nullptr;
  HRESULT hr = CreateDXGIFactory1(IID_IDXGIFactory1, reinterpret_cast<void**>(&factory));
  if (FAILED(hr) || !factory) {
    setStepError(err, errLen, "CreateDXGIFactory1", hr);
    return false;
  }
  IDXGIAdapter1* adapter = nullptr;
  IDXGIOutput* output = nullptr;
  for (UINT a = 0; !output; ++a) {
    if (FAILED(factory->EnumAdapters1(a, &adapter)) || !adapter) {
      adapter = nullptr;
      break;  // DXGI_ERROR_NOT_FOUND: no more adapters
    }
    for (UINT o = 0;; ++o) {
      IDXGIOutput* candidate = nullptr;
      if (FAILED(adapter->EnumOutputs(o, &candidate)) || !candidate) break;
      DXGI_OUTPUT_DESC desc{};
      if (SUCCEEDED(candidate->GetDesc(&desc)) && desc.AttachedToDesktop && match(desc)) {
        output = candidate;
        break;
      }
      candidate->Release();
    }
    if (!output) releaseCOM(adapter);
  }
  factory->Release();
  if (!output) {
    setStepError(err, errLen, "no DXGI output matches this monitor", E_FAIL);
    return false;
  }
  *adapterOut = adapter;
  *outputOut = output;
  return true;
}

// Duplicates the output into d (whose interfaces are all released). false on failure.
bool duplicate(ovdda* d, IDXGIAdapter1* adapter, IDXGIOutput* output, char* err,
               std::int32_t errLen) {
  HRESULT hr =
      D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                        nullptr, 0, D3D11_SDK_VERSION, &d->device, nullptr, &d->context);
  IDXGIOutput1* output1 = nullptr;
  if (SUCCEEDED(hr)) hr = output->QueryInterface(IID_PPV_ARGS(&output1));
  if (SUCCEEDED(hr)) hr = output1->DuplicateOutput(d->device, &d->dup);
  releaseCOM(output1);
  DXGI_OUTPUT_DESC od{};
  output->GetDesc(&od);
  output->Release();
  adapter->Release();
  if (FAILED(hr) || !d->dup) {
    setStepError(err, errLen, "DuplicateOutput", FAILED(hr) ? hr : E_FAIL);
    releaseCOM(d->dup);
    releaseCOM(d->context);
    releaseCOM(d->device);
    return false;
  }
  DXGI_OUTDUPL_DESC dd{};
  d->dup->GetDesc(&dd);
  d->monitor = od.Monitor;
  d->turns = turnsOf(dd.Rotation);
  d->width = static_cast<std::int32_t>(dd.ModeDesc.Width);
  d->height = static_cast<std::int32_t>(dd.ModeDesc.Height);
  d->delivered = 0;
  return true;
}

void releaseAll(ovdda* d) {
  releaseCOM(d->staging);
  releaseCOM(d->dup);
  releaseCOM(d->context);
  releaseCOM(d->device);
}

}  // namespace

extern "C" {

ovdda* ovdda_open(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom,
                  char* err, std::int32_t errLen) {
  IDXGIAdapter1* adapter = nullptr;
  IDXGIOutput* output = nullptr;
  auto sameRect = [&](const DXGI_OUTPUT_DESC& o) {
    return o.DesktopCoordinates.left == left && o.DesktopCoordinates.top == top &&
           o.DesktopCoordinates.right == right && o.DesktopCoordinates.bottom == bottom;
  };
  if (!findOutput(sameRect, &adapter, &output, err, errLen)) return nullptr;
  auto* d = static_cast<ovdda*>(std::calloc(1, sizeof(ovdda)));
  if (!d) {
    setStepError(err, errLen, "DuplicateOutput", E_OUTOFMEMORY);
    output->Release();
    adapter->Release();
    return nullptr;
  }
  if (!duplicate(d, adapter, output, err, errLen)) {
    std::free(d);
    return nullptr;
  }
  return d;
}

std::int32_t ovdda_reopen(ovdda* d) {
  // One duplication of an output per process: the old one goes first.
  releaseAll(d);
  IDXGIAdapter1* adapter = nullptr;
  IDXGIOutput* output = nullptr;
  const HMONITOR monitor = d->monitor;
  auto sameMonitor = [&](const DXGI_OUTPUT_DESC& o) { return o.Monitor == monitor; };
  if (!findOutput(sameMonitor, &adapter, &output, nullptr, 0)) return -1;
  return duplicate(d, adapter, output, nullptr, 0) ? 0 : -1;
}

void ovdda_size(const ovdda* d, std::int32_t* w, std::int32_t* h) {
  platform::turnedSize(d->width, d->height, d->turns, w, h);
}

std::int32_t ovdda_grab(ovdda* d, std::int32_t timeoutMs, std::uint8_t* dst, std::int32_t stride,
                        std::int32_t len) {
  DXGI_OUTDUPL_FRAME_INFO info{};
  IDXGIResource* res = nullptr;
  if (!d->dup) return platform::ddaLost;
  HRESULT hr =
      d->dup->AcquireNextFrame(static_cast<UINT>(timeoutMs < 0 ? 0 : timeoutMs), &info, &res);
  if (hr == DXGI_ERROR_WAIT_TIMEOUT) return platform::ddaNothing;
  if (hr == DXGI_ERROR_ACCESS_LOST || hr == DXGI_ERROR_INVALID_CALL) return platform::ddaLost;
  if (FAILED(hr)) return platform::ddaFailed;
  // Only the pointer or other metadata changed: nothing to copy, once an image was delivered.
  if (info.LastPresentTime.QuadPart == 0 && d->delivered) {
    releaseCOM(res);
    d->dup->ReleaseFrame();
    return platform::ddaNothing;
  }
  ID3D11Texture2D* tex = nullptr;
  hr = res ? res->QueryInterface(IID_PPV_ARGS(&tex)) : E_POINTER;
  releaseCOM(res);
  if (FAILED(hr) || !tex) {
    d->dup->ReleaseFrame();
    return platform::ddaFailed;
  }
  D3D11_TEXTURE2D_DESC desc{};
  tex->GetDesc(&desc);
  if (!d->staging || static_cast<std::int32_t>(desc.Width) != d->width ||
      static_cast<std::int32_t>(desc.Height) != d->height) {
    releaseCOM(d->staging);
    d->width = static_cast<std::int32_t>(desc.Width);
    d->height = static_cast<std::int32_t>(desc.Height);
    D3D11_TEXTURE2D_DESC sd = desc;
    sd.MipLevels = 1;
    sd.ArraySize = 1;
    sd.SampleDesc.Count = 1;
    sd.Usage = D3D11_USAGE_STAGING;
    sd.BindFlags = 0;
    sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    sd.MiscFlags = 0;
    if (FAILED(d->device->CreateTexture2D(&sd, nullptr, &d->staging)) || !d->staging) {
      d->staging = nullptr;
      tex->Release();
      d->dup->ReleaseFrame();
      return platform::ddaFailed;
    }
  }
  d->context->CopyResource(d->staging, tex);
  tex->Release();
  // The desktop image goes back to the system before the copy is read.
  d->dup->ReleaseFrame();

  D3D11_MAPPED_SUBRESOURCE m{};
  if (FAILED(d->context->Map(d->staging, 0, D3D11_MAP_READ, 0, &m))) return platform::ddaFailed;
  std::int32_t r = platform::ddaFailed;
  std::int32_t tw = 0, th = 0;
  platform::turnedSize(d->width, d->height, d->turns, &tw, &th);
  if (dst && 4 * static_cast<std::int64_t>(tw) <= stride &&
      static_cast<std::int64_t>(th) * stride <= len) {
    platform::copyTurned(static_cast<const std::uint8_t*>(m.pData), m.RowPitch, d->width, d->height,
                         d->turns, dst, stride);
    d->delivered = 1;
    r = platform::ddaCopied;
  }
  d->context->Unmap(d->staging, 0);
  return r;
}

void ovdda_close(ovdda* d) {
  if (!d) return;
  releaseAll(d);
  std::free(d);
}

}  // extern "C"

namespace platform {

const ddaLayer* desktopDuplication() {
  static const ddaLayer layer{ovdda_open, ovdda_reopen, ovdda_size, ovdda_grab, ovdda_close};
  return &layer;
}

// Windows has no damage-driven capture: desktop duplication is its fast capturer.
const fastcapLayer* damageCapture() { return nullptr; }

}  // namespace platform
