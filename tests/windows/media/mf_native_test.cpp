// The Media Foundation encoder layer against transforms of the test's own: Wine lists no
// hardware encoder, so scripted asynchronous transforms stand in for one, built on Media
// Foundation's own attribute stores, event queues, samples and buffers.
#include <windows.h>

#include <gtest/gtest.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/mediafoundation.h"
#include "platform/windows/mediafoundation_win32.h"

namespace {

// What the scripted transforms saw.
struct Counts {
  int shutdowns = 0;        // IMFShutdown::Shutdown of a transform
  int objectShutdowns = 0;  // IMFActivate::ShutdownObject
  int unannounced = 0;      // ProcessOutput calls no METransformHaveOutput announced
};

// An asynchronous encoder: asks for input at once, announces one output per input, and answers
// the first output with a change of its output type (as hardware encoders do when they settle
// the stream's parameters), announcing the output anew once the new type is set.
class ScriptedTransform final : public IMFTransform,
                                public IMFMediaEventGenerator,
                                public IMFShutdown {
 public:
  ScriptedTransform(Counts& counts, bool refusesOutputType)
      : counts_(counts), refuses_(refusesOutputType) {
    MFCreateEventQueue(&events_);
    MFCreateAttributes(&attrs_, 4);
  }

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IMFTransform)) {
      *out = static_cast<IMFTransform*>(this);
    } else if (iid == __uuidof(IMFMediaEventGenerator)) {
      *out = static_cast<IMFMediaEventGenerator*>(this);
    } else if (iid == __uuidof(IMFShutdown)) {
      *out = static_cast<IMFShutdown*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG n = --refs_;
    if (n == 0) {
      if (events_) events_->Release();
      if (attrs_) attrs_->Release();
      delete this;
    }
    return n;
  }

  // IMFShutdown
  STDMETHODIMP Shutdown() override {
    ++counts_.shutdowns;
    return S_OK;
  }
  STDMETHODIMP GetShutdownStatus(MFSHUTDOWN_STATUS*) override { return MF_E_INVALIDREQUEST; }

  // IMFMediaEventGenerator
  STDMETHODIMP GetEvent(DWORD flags, IMFMediaEvent** ev) override {
    return events_->GetEvent(flags, ev);
  }
  STDMETHODIMP BeginGetEvent(IMFAsyncCallback* cb, IUnknown* state) override {
    return events_->BeginGetEvent(cb, state);
  }
  STDMETHODIMP EndGetEvent(IMFAsyncResult* r, IMFMediaEvent** ev) override {
    return events_->EndGetEvent(r, ev);
  }
  STDMETHODIMP QueueEvent(MediaEventType t, REFGUID ext, HRESULT hr,
                          const PROPVARIANT* v) override {
    return events_->QueueEventParamVar(t, ext, hr, v);
  }

  // IMFTransform
  STDMETHODIMP GetStreamLimits(DWORD*, DWORD*, DWORD*, DWORD*) override { return E_NOTIMPL; }
  STDMETHODIMP GetStreamCount(DWORD*, DWORD*) override { return E_NOTIMPL; }
  STDMETHODIMP GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) override { return E_NOTIMPL; }
  STDMETHODIMP GetInputStreamInfo(DWORD, MFT_INPUT_STREAM_INFO*) override { return E_NOTIMPL; }
  STDMETHODIMP GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO* si) override {
    *si = MFT_OUTPUT_STREAM_INFO{};
    si->dwFlags = MFT_OUTPUT_STREAM_PROVIDES_SAMPLES;
    return S_OK;
  }
  STDMETHODIMP GetAttributes(IMFAttributes** a) override {
    attrs_->AddRef();
    *a = attrs_;
    return S_OK;
  }
  STDMETHODIMP GetInputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
  STDMETHODIMP GetOutputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
  STDMETHODIMP DeleteInputStream(DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP AddInputStreams(DWORD, DWORD*) override { return E_NOTIMPL; }
  STDMETHODIMP GetInputAvailableType(DWORD, DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  STDMETHODIMP GetOutputAvailableType(DWORD, DWORD index, IMFMediaType** t) override {
    if (index > 0) return MF_E_NO_MORE_TYPES;
    return MFCreateMediaType(t);
  }
  STDMETHODIMP SetInputType(DWORD, IMFMediaType*, DWORD) override { return S_OK; }
  STDMETHODIMP SetOutputType(DWORD, IMFMediaType*, DWORD) override {
    if (refuses_) return MF_E_INVALIDMEDIATYPE;
    if (changed_ && !announced_) announce();  // the output, in the new type
    return S_OK;
  }
  STDMETHODIMP GetInputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  STDMETHODIMP GetOutputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  STDMETHODIMP GetInputStatus(DWORD, DWORD*) override { return E_NOTIMPL; }
  STDMETHODIMP GetOutputStatus(DWORD*) override { return E_NOTIMPL; }
  STDMETHODIMP SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  STDMETHODIMP ProcessEvent(DWORD, IMFMediaEvent*) override { return E_NOTIMPL; }
  STDMETHODIMP ProcessMessage(MFT_MESSAGE_TYPE m, ULONG_PTR) override {
    if (m == MFT_MESSAGE_NOTIFY_START_OF_STREAM) needInput();
    return S_OK;
  }
  STDMETHODIMP ProcessInput(DWORD, IMFSample*, DWORD) override {
    announce();
    return S_OK;
  }
  STDMETHODIMP ProcessOutput(DWORD, DWORD n, MFT_OUTPUT_DATA_BUFFER* out, DWORD* status) override {
    *status = 0;
    if (n != 1) return E_INVALIDARG;
    if (!announced_) {
      ++counts_.unannounced;
      return E_UNEXPECTED;  // what an asynchronous transform answers
    }
    announced_ = false;
    if (!changed_) {
      changed_ = true;
      out[0].dwStatus = MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE;
      return MF_E_TRANSFORM_STREAM_CHANGE;
    }
    IMFSample* s = nullptr;
    IMFMediaBuffer* b = nullptr;
    MFCreateSample(&s);
    MFCreateMemoryBuffer(6, &b);
    BYTE* p = nullptr;
    b->Lock(&p, nullptr, nullptr);
    const BYTE nal[6] = {0, 0, 0, 1, 0x65, 0x42};
    memcpy(p, nal, sizeof nal);
    b->Unlock();
    b->SetCurrentLength(sizeof nal);
    s->AddBuffer(b);
    b->Release();
    s->SetUINT32(MFSampleExtension_CleanPoint, 1);
    out[0].pSample = s;
    needInput();
    return S_OK;
  }

 private:
  void announce() {
    announced_ = true;
    events_->QueueEventParamVar(METransformHaveOutput, GUID_NULL, S_OK, nullptr);
  }
  void needInput() { events_->QueueEventParamVar(METransformNeedInput, GUID_NULL, S_OK, nullptr); }

  Counts& counts_;
  const bool refuses_;
  std::atomic<ULONG> refs_{1};
  IMFMediaEventQueue* events_ = nullptr;
  IMFAttributes* attrs_ = nullptr;
  bool announced_ = false;
  bool changed_ = false;
};

// An activation that makes one scripted transform; its attributes are a real store.
class ScriptedActivate final : public IMFActivate {
 public:
  ScriptedActivate(Counts& counts, bool refuses) : counts_(counts), refuses_(refuses) {
    MFCreateAttributes(&a_, 2);
  }
  ~ScriptedActivate() {
    if (made_) made_->Release();
    a_->Release();
  }

  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IMFAttributes) ||
        iid == __uuidof(IMFActivate)) {
      *out = static_cast<IMFActivate*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  STDMETHODIMP ActivateObject(REFIID iid, void** out) override {
    if (!made_) made_ = new ScriptedTransform(counts_, refuses_);
    return made_->QueryInterface(iid, out);
  }
  STDMETHODIMP ShutdownObject() override {
    ++counts_.objectShutdowns;
    return S_OK;
  }
  STDMETHODIMP DetachObject() override { return E_NOTIMPL; }

  // IMFAttributes, from the store.
  STDMETHODIMP GetItem(REFGUID k, PROPVARIANT* v) override { return a_->GetItem(k, v); }
  STDMETHODIMP GetItemType(REFGUID k, MF_ATTRIBUTE_TYPE* t) override {
    return a_->GetItemType(k, t);
  }
  STDMETHODIMP CompareItem(REFGUID k, REFPROPVARIANT v, WINBOOL* r) override {
    return a_->CompareItem(k, v, r);
  }
  STDMETHODIMP Compare(IMFAttributes* o, MF_ATTRIBUTES_MATCH_TYPE m, WINBOOL* r) override {
    return a_->Compare(o, m, r);
  }
  STDMETHODIMP GetUINT32(REFGUID k, UINT32* v) override { return a_->GetUINT32(k, v); }
  STDMETHODIMP GetUINT64(REFGUID k, UINT64* v) override { return a_->GetUINT64(k, v); }
  STDMETHODIMP GetDouble(REFGUID k, double* v) override { return a_->GetDouble(k, v); }
  STDMETHODIMP GetGUID(REFGUID k, GUID* v) override { return a_->GetGUID(k, v); }
  STDMETHODIMP GetStringLength(REFGUID k, UINT32* n) override { return a_->GetStringLength(k, n); }
  STDMETHODIMP GetString(REFGUID k, LPWSTR v, UINT32 size, UINT32* n) override {
    return a_->GetString(k, v, size, n);
  }
  STDMETHODIMP GetAllocatedString(REFGUID k, LPWSTR* v, UINT32* n) override {
    return a_->GetAllocatedString(k, v, n);
  }
  STDMETHODIMP GetBlobSize(REFGUID k, UINT32* n) override { return a_->GetBlobSize(k, n); }
  STDMETHODIMP GetBlob(REFGUID k, UINT8* b, UINT32 size, UINT32* n) override {
    return a_->GetBlob(k, b, size, n);
  }
  STDMETHODIMP GetAllocatedBlob(REFGUID k, UINT8** b, UINT32* n) override {
    return a_->GetAllocatedBlob(k, b, n);
  }
  STDMETHODIMP GetUnknown(REFGUID k, REFIID iid, LPVOID* v) override {
    return a_->GetUnknown(k, iid, v);
  }
  STDMETHODIMP SetItem(REFGUID k, REFPROPVARIANT v) override { return a_->SetItem(k, v); }
  STDMETHODIMP DeleteItem(REFGUID k) override { return a_->DeleteItem(k); }
  STDMETHODIMP DeleteAllItems() override { return a_->DeleteAllItems(); }
  STDMETHODIMP SetUINT32(REFGUID k, UINT32 v) override { return a_->SetUINT32(k, v); }
  STDMETHODIMP SetUINT64(REFGUID k, UINT64 v) override { return a_->SetUINT64(k, v); }
  STDMETHODIMP SetDouble(REFGUID k, double v) override { return a_->SetDouble(k, v); }
  STDMETHODIMP SetGUID(REFGUID k, REFGUID v) override { return a_->SetGUID(k, v); }
  STDMETHODIMP SetString(REFGUID k, LPCWSTR v) override { return a_->SetString(k, v); }
  STDMETHODIMP SetBlob(REFGUID k, const UINT8* b, UINT32 n) override {
    return a_->SetBlob(k, b, n);
  }
  STDMETHODIMP SetUnknown(REFGUID k, IUnknown* u) override { return a_->SetUnknown(k, u); }
  STDMETHODIMP LockStore() override { return a_->LockStore(); }
  STDMETHODIMP UnlockStore() override { return a_->UnlockStore(); }
  STDMETHODIMP GetCount(UINT32* n) override { return a_->GetCount(n); }
  STDMETHODIMP GetItemByIndex(UINT32 i, GUID* k, PROPVARIANT* v) override {
    return a_->GetItemByIndex(i, k, v);
  }
  STDMETHODIMP CopyAllItems(IMFAttributes* d) override { return a_->CopyAllItems(d); }

 private:
  Counts& counts_;
  const bool refuses_;
  std::atomic<ULONG> refs_{1};
  IMFAttributes* a_ = nullptr;
  ScriptedTransform* made_ = nullptr;
};

// A refused candidate and an accepted one: both transforms and both activations are shut down
// by the end, and the output after a change of output type is fetched when it is announced.
TEST(MFNative, EveryTransformIsShutDownAndAStreamChangeWaitsForTheNextOutput) {
  ASSERT_EQ(ovmf_init_thread(), 0);
  Counts refused, kept;
  IMFActivate* acts[2] = {new ScriptedActivate(refused, true), new ScriptedActivate(kept, false)};
  char name[64] = {}, err[128] = {};
  ovmf* e = platform::ovmfOpenFrom(acts, 2, 64, 48, 500000, 30, name, sizeof name, err, sizeof err);
  ASSERT_TRUE(e) << err;
  EXPECT_EQ(refused.shutdowns, 1);  // the refused candidate, at once
  EXPECT_EQ(refused.objectShutdowns, 1);
  EXPECT_EQ(kept.shutdowns, 0);

  std::vector<std::uint8_t> got;
  std::int32_t key = 0;
  for (int i = 0; i < 3 && got.empty(); ++i) {
    ASSERT_TRUE(ovmf_begin(e));
    const std::uint8_t* out = nullptr;
    std::int32_t len = 0;
    ASSERT_EQ(ovmf_submit(e, i * 333333, 333333, &out, &len, &key), 0) << "picture " << i;
    if (len > 0) got.assign(out, out + len);
  }
  EXPECT_EQ(got, (std::vector<std::uint8_t>{0, 0, 0, 1, 0x65, 0x42}));
  EXPECT_EQ(key, 1);
  EXPECT_EQ(kept.unannounced, 0);

  ovmf_close(e);
  EXPECT_EQ(kept.shutdowns, 1);
  EXPECT_EQ(kept.objectShutdowns, 1);
  for (IMFActivate* a : acts) a->Release();
}

}  // namespace
