// Desktop duplication: DXGI 1.2 output duplication of the output whose desktop rectangle is the
// monitor's, read back through a CPU-readable staging texture of Direct3D 11.
#include <windows.h>

#include <d3d11.h>
#include <dxgi1_2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dda.h"
#include "platform/fastcap.h"
#include "platform/windows/com_step.h"

struct ovdda {
  ID3D11Device* device;
  ID3D11DeviceContext* context;
  IDXGIOutputDuplication* dup;
  ID3D11Texture2D* staging;
  std::int32_t width, height;
  std::int32_t delivered;
};

namespace {

using platform::releaseCOM;
using platform::setStepError;

}  // namespace

extern "C" {

ovdda* ovdda_open(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom,
                  char* err, std::int32_t errLen) {
  IDXGIFactory1* factory = nullptr;
  HRESULT hr = CreateDXGIFactory1(IID_IDXGIFactory1, reinterpret_cast<void**>(&factory));
  if (FAILED(hr) || !factory) {
    setStepError(err, errLen, "CreateDXGIFactory1", hr);
    return nullptr;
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
      if (SUCCEEDED(candidate->GetDesc(&desc)) && desc.AttachedToDesktop &&
          desc.DesktopCoordinates.left == left && desc.DesktopCoordinates.top == top &&
          desc.DesktopCoordinates.right == right && desc.DesktopCoordinates.bottom == bottom) {
        output = candidate;
        break;
      }
      candidate->Release();
    }
    if (!output) releaseCOM(adapter);
  }
  if (!output) {
    setStepError(err, errLen, "no DXGI output matches this monitor", E_FAIL);
    factory->Release();
    return nullptr;
  }

  auto* d = static_cast<ovdda*>(std::calloc(1, sizeof(ovdda)));
  if (!d) {
    setStepError(err, errLen, "DuplicateOutput", E_OUTOFMEMORY);
  } else {
    hr = D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr,
                           D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0, D3D11_SDK_VERSION,
                           &d->device, nullptr, &d->context);
    IDXGIOutput1* output1 = nullptr;
    if (SUCCEEDED(hr)) hr = output->QueryInterface(IID_PPV_ARGS(&output1));
    if (SUCCEEDED(hr)) hr = output1->DuplicateOutput(d->device, &d->dup);
    releaseCOM(output1);
    if (FAILED(hr) || !d->dup) {
      setStepError(err, errLen, "DuplicateOutput", FAILED(hr) ? hr : E_FAIL);
      releaseCOM(d->dup);
      releaseCOM(d->context);
      releaseCOM(d->device);
      std::free(d);
      d = nullptr;
    } else {
      DXGI_OUTDUPL_DESC dd{};
      d->dup->GetDesc(&dd);
      d->width = static_cast<std::int32_t>(dd.ModeDesc.Width);
      d->height = static_cast<std::int32_t>(dd.ModeDesc.Height);
    }
  }
  output->Release();
  adapter->Release();
  factory->Release();
  return d;
}

void ovdda_size(const ovdda* d, std::int32_t* w, std::int32_t* h) {
  *w = d->width;
  *h = d->height;
}

std::int32_t ovdda_grab(ovdda* d, std::int32_t timeoutMs, std::uint8_t* dst, std::int32_t stride,
                        std::int32_t len) {
  DXGI_OUTDUPL_FRAME_INFO info{};
  IDXGIResource* res = nullptr;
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
  const std::int64_t row = 4 * static_cast<std::int64_t>(d->width);
  if (dst && row <= stride && static_cast<std::int64_t>(d->height) * stride <= len) {
    const auto* src = static_cast<const std::uint8_t*>(m.pData);
    for (std::int32_t y = 0; y < d->height; ++y) {
      std::memcpy(dst + static_cast<std::size_t>(y) * stride,
                  src + static_cast<std::size_t>(y) * m.RowPitch, static_cast<std::size_t>(row));
    }
    d->delivered = 1;
    r = platform::ddaCopied;
  }
  d->context->Unmap(d->staging, 0);
  return r;
}

void ovdda_close(ovdda* d) {
  if (!d) return;
  releaseCOM(d->staging);
  releaseCOM(d->dup);
  releaseCOM(d->context);
  releaseCOM(d->device);
  std::free(d);
}

}  // extern "C"

namespace platform {

const ddaLayer* desktopDuplication() {
  static const ddaLayer layer{ovdda_open, ovdda_size, ovdda_grab, ovdda_close};
  return &layer;
}

// Windows has no damage-driven capture: desktop duplication is its fast capturer.
const fastcapLayer* damageCapture() { return nullptr; }

}  // namespace platform
