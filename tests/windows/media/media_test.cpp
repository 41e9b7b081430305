#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "platform/dda.h"
#include "platform/mediafoundation.h"
#include "video/encoder.h"

namespace {

// The primary monitor's rectangle, as the monitor list gives it.
struct screenRect {
  int right = GetSystemMetrics(SM_CXSCREEN);
  int bottom = GetSystemMetrics(SM_CYSCREEN);
};

TEST(DesktopDuplication, DuplicateOutputIsRefusedUnderWine) {
  const platform::ddaLayer* dda = platform::desktopDuplication();
  ASSERT_NE(dda, nullptr);
  screenRect r;
  ASSERT_GT(r.right, 0);
  std::array<char, 256> err{};
  ovdda* d = dda->open(0, 0, r.right, r.bottom, err.data(), static_cast<int>(err.size()));
  EXPECT_EQ(d, nullptr);
  // Factory, adapter, output and device work; the duplication itself is not implemented.
  EXPECT_STREQ(err.data(), "DuplicateOutput (0x80004001)");
  dda->close(d);
}

TEST(DesktopDuplication, UnknownMonitorMatchesNoOutput) {
  std::array<char, 256> err{};
  ovdda* d = ovdda_open(-5000, 0, -4000, 768, err.data(), static_cast<int>(err.size()));
  EXPECT_EQ(d, nullptr);
  EXPECT_STREQ(err.data(), "no DXGI output matches this monitor (0x80004005)");
  // Without an error buffer nothing is written.
  EXPECT_EQ(ovdda_open(-5000, 0, -4000, 768, nullptr, 0), nullptr);
}

TEST(HardwareEncoder, NoMediaFoundationEncoderUnderWine) {
  auto hw = video::newHWEncoder(640, 480, 1000000, 30);
  ASSERT_FALSE(hw.ok());
  EXPECT_EQ(hw.error().text(), "hardware encoder: no hardware H.264 encoder (0x00000000)");
}

TEST(HardwareEncoder, OpenH264TakesOverAndEncodes) {
  SetEnvironmentVariableW(L"ORVANE_NO_HW", nullptr);
  _putenv_s("ORVANE_NO_HW", "");
  auto e = video::newVideoEncoder(321, 240, 1000000, 30);
  ASSERT_TRUE(e.ok()) << e.error().text();
  EXPECT_FALSE((*e)->Hardware());
  EXPECT_EQ((*e)->Name(), "OpenH264 (software)");
  EXPECT_EQ((*e)->Size(), std::make_pair(320, 240));
  video::Frame f;
  f.W = 320;
  f.H = 240;
  f.Stride = 4 * 320;
  f.BGRA = true;
  f.Pix.assign(static_cast<std::size_t>(f.Stride) * f.H, 0x80);
  auto out = (*e)->Encode(f, 0);
  ASSERT_TRUE(out.ok()) << out.error().text();
  ASSERT_GE(out->bytes.size(), 5u);
  EXPECT_TRUE(out->key);
  // Annex B: the stream starts with a start code.
  EXPECT_EQ(out->bytes[0], 0);
  EXPECT_EQ(out->bytes[1], 0);
  (*e)->Close();
}

}  // namespace
