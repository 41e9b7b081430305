// The Media Foundation encoder layer: the first hardware H.264 encoder transform that accepts
// NV12 input at the requested size, driven in asynchronous mode by polling its event queue.
// Pictures travel in system-memory buffers; no Direct3D device manager is involved.
#include <windows.h>
// The encoder GUIDs are used from these headers; they are defined here, not looked up.
#include <initguid.h>

#include <codecapi.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/mediafoundation.h"
#include "platform/windows/com_step.h"
#include "platform/windows/mediafoundation_win32.h"

struct ovmf {
  IMFActivate* act;  // the activation the transform came from, shut down with it
  IMFTransform* mft;
  IMFMediaEventGenerator* events;
  ICodecAPI* codec;
  std::int32_t w, h, fps;
  std::int32_t needInput;     // input requests received and not yet answered
  std::int32_t mftAllocates;  // the transform provides its output samples
  std::int32_t outSize;       // cbSize of the output stream
  IMFMediaBuffer* in;         // locked between ovmf_begin and ovmf_submit
  std::uint8_t* out;
  std::int32_t outLen, outCap;
  std::int32_t key;
};

namespace {

constexpr ULONG mfVersion = 0x20070;
// IID_ICodecAPI: declared by the headers, defined in no import library.
constexpr IID iidCodecAPI = {
    0x901db4c7, 0x31ce, 0x41a2, {0x85, 0xdc, 0x8f, 0xa0, 0xbf, 0x41, 0xb8, 0xda}};
constexpr int inputPolls = 250;
constexpr int outputPolls = 40;

using platform::releaseCOM;
using platform::setStepError;

// UTF-8 of a wide text, cut to fit len bytes with its terminator, never inside a character.
void copyName(const wchar_t* src, char* dst, std::int32_t len) {
  if (!dst || len <= 0) return;
  dst[0] = '\0';
  if (!src) return;
  const int n = WideCharToMultiByte(CP_UTF8, 0, src, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return;
  std::string utf8(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, src, -1, utf8.data(), n, nullptr, nullptr);
  utf8.resize(static_cast<std::size_t>(n - 1));
  std::size_t keep = utf8.size();
  if (keep > static_cast<std::size_t>(len - 1)) {
    keep = static_cast<std::size_t>(len - 1);
    while (keep > 0 && (static_cast<unsigned char>(utf8[keep]) & 0xC0) == 0x80) --keep;
  }
  std::memcpy(dst, utf8.data(), keep);
  dst[keep] = '\0';
}

void setU4(ICodecAPI* c, const GUID& api, ULONG v) {
  VARIANT var;
  VariantInit(&var);
  var.vt = VT_UI4;
  var.ulVal = v;
  (void)c->SetValue(&api, &var);
}

void setBool(ICodecAPI* c, const GUID& api, bool v) {
  VARIANT var;
  VariantInit(&var);
  var.vt = VT_BOOL;
  var.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
  (void)c->SetValue(&api, &var);
}

UINT64 pack(UINT32 hi, UINT32 lo) { return (static_cast<UINT64>(hi) << 32) | lo; }

HRESULT setOutputType(IMFTransform* t, std::int32_t w, std::int32_t h, std::int32_t bitrate,
                      std::int32_t fps) {
  IMFMediaType* mt = nullptr;
  HRESULT hr = MFCreateMediaType(&mt);
  if (FAILED(hr)) return hr;
  mt->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  mt->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
  mt->SetUINT32(MF_MT_AVG_BITRATE, static_cast<UINT32>(bitrate));
  mt->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
  mt->SetUINT32(MF_MT_MPEG2_PROFILE, eAVEncH264VProfile_Base);
  mt->SetUINT64(MF_MT_FRAME_SIZE, pack(static_cast<UINT32>(w), static_cast<UINT32>(h)));
  mt->SetUINT64(MF_MT_FRAME_RATE, pack(static_cast<UINT32>(fps), 1));
  mt->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, pack(1, 1));
  hr = t->SetOutputType(0, mt, 0);
  mt->Release();
  return hr;
}

HRESULT setInputType(IMFTransform* t, std::int32_t w, std::int32_t h, std::int32_t fps) {
  IMFMediaType* mt = nullptr;
  HRESULT hr = MFCreateMediaType(&mt);
  if (FAILED(hr)) return hr;
  mt->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  mt->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
  mt->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
  mt->SetUINT64(MF_MT_FRAME_SIZE, pack(static_cast<UINT32>(w), static_cast<UINT32>(h)));
  mt->SetUINT64(MF_MT_FRAME_RATE, pack(static_cast<UINT32>(fps), 1));
  mt->SetUINT32(MF_MT_DEFAULT_STRIDE, static_cast<UINT32>(w));
  hr = t->SetInputType(0, mt, 0);
  mt->Release();
  return hr;
}

std::int32_t pictureBytes(const ovmf* e) {
  return static_cast<std::int32_t>(static_cast<std::int64_t>(e->w) * e->h * 3 / 2);
}

void dropInput(ovmf* e) {
  if (!e->in) return;
  e->in->Unlock();  // harmless when it is not locked
  releaseCOM(e->in);
}

// Appends to the output bytes; bytes that cannot be stored are dropped.
void append(ovmf* e, const BYTE* p, DWORD n) {
  if (n == 0) return;
  const std::int64_t need = static_cast<std::int64_t>(e->outLen) + n;
  if (need > e->outCap) {
    const std::int64_t cap = 2 * need;
    if (cap > INT32_MAX) return;
    void* grown = std::realloc(e->out, static_cast<std::size_t>(cap));
    if (!grown) return;
    e->out = static_cast<std::uint8_t*>(grown);
    e->outCap = static_cast<std::int32_t>(cap);
  }
  std::memcpy(e->out + e->outLen, p, n);
  e->outLen = static_cast<std::int32_t>(need);
}

// Whether the transform provides its output samples, and their size.
void readOutputInfo(ovmf* e, IMFTransform* t) {
  MFT_OUTPUT_STREAM_INFO si{};
  if (FAILED(t->GetOutputStreamInfo(0, &si))) return;
  e->mftAllocates =
      (si.dwFlags & (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES | MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES))
          ? 1
          : 0;
  e->outSize = static_cast<std::int32_t>(si.cbSize);
}

// One METransformHaveOutput: fetch the sample and append its bytes. 0 or -1.
int collect(ovmf* e) {
  MFT_OUTPUT_DATA_BUFFER ob{};
  ob.dwStreamID = 0;
  if (!e->mftAllocates) {
    const DWORD size =
        e->outSize > 0 ? static_cast<DWORD>(e->outSize) : static_cast<DWORD>(e->w) * e->h;
    IMFSample* s = nullptr;
    IMFMediaBuffer* b = nullptr;
    if (FAILED(MFCreateSample(&s))) return -1;
    if (FAILED(MFCreateMemoryBuffer(size, &b)) || FAILED(s->AddBuffer(b))) {
      releaseCOM(b);
      s->Release();
      return -1;
    }
    b->Release();
    ob.pSample = s;
  }
  DWORD status = 0;
  HRESULT hr = e->mft->ProcessOutput(0, 1, &ob, &status);
  releaseCOM(ob.pEvents);
  if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) {
    releaseCOM(ob.pSample);
    return 0;
  }
  if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
    // The new output type, then the output comes with the next METransformHaveOutput: an
    // asynchronous transform refuses a ProcessOutput that no event announced.
    releaseCOM(ob.pSample);
    IMFMediaType* t = nullptr;
    if (FAILED(e->mft->GetOutputAvailableType(0, 0, &t))) return -1;
    hr = e->mft->SetOutputType(0, t, 0);
    t->Release();
    if (FAILED(hr)) return -1;
    readOutputInfo(e, e->mft);
    return 0;
  }
  if (FAILED(hr)) {
    releaseCOM(ob.pSample);
    return -1;
  }
  if (IMFSample* s = ob.pSample) {
    UINT32 clean = 0;
    if (SUCCEEDED(s->GetUINT32(MFSampleExtension_CleanPoint, &clean)) && clean) e->key = 1;
    IMFMediaBuffer* b = nullptr;
    if (SUCCEEDED(s->ConvertToContiguousBuffer(&b))) {
      BYTE* p = nullptr;
      DWORD cur = 0;
      if (SUCCEEDED(b->Lock(&p, nullptr, &cur))) {
        append(e, p, cur);
        b->Unlock();
      }
      b->Release();
    }
    releaseCOM(ob.pSample);
  }
  return 0;
}

// Handles every queued event without waiting. 0, or -1 on an event or output failure.
int pump(ovmf* e) {
  for (;;) {
    IMFMediaEvent* ev = nullptr;
    HRESULT hr = e->events->GetEvent(MF_EVENT_FLAG_NO_WAIT, &ev);
    if (hr == MF_E_NO_EVENTS_AVAILABLE) return 0;
    if (FAILED(hr) || !ev) return -1;
    MediaEventType type = MEUnknown;
    hr = ev->GetType(&type);
    ev->Release();
    if (FAILED(hr)) return -1;
    if (type == METransformNeedInput) {
      ++e->needInput;
    } else if (type == METransformHaveOutput) {
      if (collect(e) < 0) return -1;
    }
  }
}

void handOut(ovmf* e, const std::uint8_t** out, std::int32_t* len, std::int32_t* key) {
  *out = e->outLen > 0 ? e->out : nullptr;
  *len = e->outLen;
  *key = e->key;
}

// Ends a transform that this process created, as its creator must before releasing it (an
// asynchronous transform, a hardware encoder above all, holds its session until then), and
// the activation's own object with it.
void shutDown(IMFTransform* t, IMFActivate* act) {
  if (t) {
    IMFShutdown* sd = nullptr;
    if (SUCCEEDED(t->QueryInterface(IID_PPV_ARGS(&sd))) && sd) {
      sd->Shutdown();
      sd->Release();
    }
    t->Release();
  }
  if (act) act->ShutdownObject();
}

// Tries one activation object; true when the transform was kept in e (with the activation).
bool tryCandidate(ovmf* e, IMFActivate* act, std::int32_t bitrate, char* name, std::int32_t nameLen,
                  char* err, std::int32_t errLen) {
  IMFTransform* t = nullptr;
  if (FAILED(act->ActivateObject(IID_PPV_ARGS(&t))) || !t) {
    shutDown(nullptr, act);  // whatever the activation made on the way
    return false;
  }
  if (name && nameLen > 0) {
    wchar_t* friendly = nullptr;
    UINT32 n = 0;
    if (SUCCEEDED(act->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &friendly, &n))) {
      copyName(friendly, name, nameLen);
      CoTaskMemFree(friendly);
    } else {
      name[0] = '\0';
    }
  }
  IMFAttributes* attrs = nullptr;
  if (SUCCEEDED(t->GetAttributes(&attrs)) && attrs) {
    attrs->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, TRUE);
    attrs->SetUINT32(MF_LOW_LATENCY, TRUE);
    attrs->Release();
  }
  ICodecAPI* codec = nullptr;
  if (FAILED(t->QueryInterface(iidCodecAPI, reinterpret_cast<void**>(&codec)))) codec = nullptr;
  if (codec) {
    setU4(codec, CODECAPI_AVEncCommonRateControlMode, eAVEncCommonRateControlMode_CBR);
    setU4(codec, CODECAPI_AVEncCommonMeanBitRate, static_cast<ULONG>(bitrate));
    setBool(codec, CODECAPI_AVLowLatencyMode, true);
    setU4(codec, CODECAPI_AVEncMPVGOPSize, static_cast<ULONG>(120 * e->fps));
    setU4(codec, CODECAPI_AVEncMPVDefaultBPictureCount, 0);
  }
  IMFMediaEventGenerator* events = nullptr;
  HRESULT hr = setOutputType(t, e->w, e->h, bitrate, e->fps);
  if (FAILED(hr)) {
    setStepError(err, errLen, "SetOutputType", hr);
  } else if (hr = setInputType(t, e->w, e->h, e->fps); FAILED(hr)) {
    setStepError(err, errLen, "SetInputType", hr);
  } else if (FAILED(t->QueryInterface(IID_PPV_ARGS(&events))) || !events) {
    events = nullptr;
    setStepError(err, errLen, "encoder is not async", E_NOINTERFACE);
  }
  if (!events) {
    releaseCOM(codec);
    shutDown(t, act);
    return false;
  }
  readOutputInfo(e, t);
  t->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0);
  t->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
  t->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
  act->AddRef();
  e->act = act;
  e->mft = t;
  e->events = events;
  e->codec = codec;
  return true;
}

}  // namespace

extern "C" {

std::int32_t ovmf_init_thread(void) {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) return -1;
  if (FAILED(MFStartup(mfVersion, MFSTARTUP_LITE))) return -1;
  return 0;
}

ovmf* ovmf_open(std::int32_t w, std::int32_t h, std::int32_t bitrate, std::int32_t fps, char* name,
                std::int32_t nameLen, char* err, std::int32_t errLen) {
  MFT_REGISTER_TYPE_INFO in{MFMediaType_Video, MFVideoFormat_NV12};
  MFT_REGISTER_TYPE_INFO out{MFMediaType_Video, MFVideoFormat_H264};
  IMFActivate** acts = nullptr;
  UINT32 count = 0;
  HRESULT hr =
      MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER,
                &in, &out, &acts, &count);
  ovmf* e = nullptr;
  if (FAILED(hr) || count == 0) {
    setStepError(err, errLen, "no hardware H.264 encoder", FAILED(hr) ? hr : S_OK);
  } else {
    e = platform::ovmfOpenFrom(acts, count, w, h, bitrate, fps, name, nameLen, err, errLen);
  }
  for (UINT32 i = 0; acts && i < count; ++i) {
    if (acts[i]) acts[i]->Release();
  }
  if (acts) CoTaskMemFree(acts);
  return e;
}

std::uint8_t* ovmf_begin(ovmf* e) {
  dropInput(e);
  IMFMediaBuffer* b = nullptr;
  if (FAILED(MFCreateMemoryBuffer(static_cast<DWORD>(pictureBytes(e)), &b))) return nullptr;
  BYTE* p = nullptr;
  if (FAILED(b->Lock(&p, nullptr, nullptr)) || !p) {
    b->Release();
    return nullptr;
  }
  e->in = b;
  return p;
}

std::int32_t ovmf_submit(ovmf* e, std::int64_t time, std::int64_t duration,
                         const std::uint8_t** out, std::int32_t* len, std::int32_t* key) {
  *out = nullptr;
  *len = 0;
  *key = 0;
  if (!e->in) return -1;
  e->in->Unlock();
  e->in->SetCurrentLength(static_cast<DWORD>(pictureBytes(e)));
  e->outLen = 0;
  e->key = 0;

  for (int i = 0; i < inputPolls && e->needInput <= 0; ++i) {
    if (pump(e) < 0) {
      releaseCOM(e->in);
      return -1;
    }
    if (e->needInput > 0) break;
    Sleep(1);
  }
  if (e->needInput <= 0) {
    releaseCOM(e->in);  // this picture is dropped
    if (e->outLen == 0) return -1;
    handOut(e, out, len, key);
    return 0;
  }

  IMFSample* s = nullptr;
  if (FAILED(MFCreateSample(&s))) {
    releaseCOM(e->in);
    return -1;
  }
  HRESULT hr = s->AddBuffer(e->in);
  releaseCOM(e->in);  // the sample holds the picture now
  if (SUCCEEDED(hr)) hr = s->SetSampleTime(time);
  if (SUCCEEDED(hr)) hr = s->SetSampleDuration(duration);
  if (SUCCEEDED(hr)) hr = e->mft->ProcessInput(0, s, 0);
  s->Release();
  if (FAILED(hr)) return -1;
  --e->needInput;

  for (int i = 0; i < outputPolls && e->outLen == 0; ++i) {
    if (pump(e) < 0) return -1;
    if (e->outLen > 0) break;
    Sleep(1);
  }
  handOut(e, out, len, key);
  return 0;
}

void ovmf_set_bitrate(ovmf* e, std::int32_t bitrate) {
  if (e->codec) setU4(e->codec, CODECAPI_AVEncCommonMeanBitRate, static_cast<ULONG>(bitrate));
}

void ovmf_force_idr(ovmf* e) {
  if (e->codec) setU4(e->codec, CODECAPI_AVEncVideoForceKeyFrame, 1);
}

void ovmf_close(ovmf* e) {
  if (!e) return;
  if (e->mft) {
    e->mft->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
    e->mft->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0);
  }
  dropInput(e);
  releaseCOM(e->codec);
  releaseCOM(e->events);
  shutDown(e->mft, e->act);
  releaseCOM(e->act);
  std::free(e->out);
  std::free(e);
}

}  // extern "C"

namespace platform {

ovmf* ovmfOpenFrom(IMFActivate* const* acts, UINT32 count, std::int32_t w, std::int32_t h,
                   std::int32_t bitrate, std::int32_t fps, char* name, std::int32_t nameLen,
                   char* err, std::int32_t errLen) {
  auto* e = static_cast<ovmf*>(std::calloc(1, sizeof(ovmf)));
  if (!e) {
    setStepError(err, errLen, "no memory for the encoder", E_OUTOFMEMORY);
    return nullptr;
  }
  e->w = w;
  e->h = h;
  e->fps = fps;
  for (UINT32 i = 0; i < count; ++i) {
    if (acts[i] && tryCandidate(e, acts[i], bitrate, name, nameLen, err, errLen)) return e;
  }
  std::free(e);
  return nullptr;
}

const mfLayer* mediaFoundation() {
  static const mfLayer layer{ovmf_init_thread, ovmf_open,      ovmf_begin, ovmf_submit,
                             ovmf_set_bitrate, ovmf_force_idr, ovmf_close};
  return &layer;
}

}  // namespace platform
