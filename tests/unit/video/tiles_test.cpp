// The JPEG tile stream against a scripted screen and a recording "screen" channel.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "unit/video/capture_fakes.h"
#include "video/tiles.h"

namespace {

using namespace std::chrono_literals;
using capfake::recordingChannel;
using capfake::scriptedScreen;
using capfake::session;

// Reads four bytes as a big-endian number. Each char is widened through unsigned char first: where
// char is signed, a byte such as 0x80 would otherwise extend its sign over the higher bytes. The
// bytes 00 00 01 02 give 258. The caller must have four bytes left at off.
std::uint32_t be32(const std::string& s, std::size_t off) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[off])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[off + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[off + 2])) << 8 |
         static_cast<unsigned char>(s[off + 3]);
}
unsigned be16(const std::string& s, std::size_t off) {
  return static_cast<unsigned>(static_cast<unsigned char>(s[off])) << 8 |
         static_cast<unsigned char>(s[off + 1]);
}

// One decoded tile message. On the wire it is a type byte 1, a four-byte sequence number, then x,
// y, w and h in two bytes each, which makes a 13-byte header; the JPEG data takes the rest.
struct tile {
  std::uint32_t seq;
  unsigned x, y, w, h;
  std::string jpeg;
};

// Splits a batch message into its tile messages.
std::vector<tile> unbatch(const std::string& b) {
  std::vector<tile> out;
  // Type byte 3 marks a batch; the length-prefixed records start right after it.
  EXPECT_EQ(b[0], 3);
  std::size_t off = 1;
  while (off + 4 <= b.size()) {
    const std::uint32_t len = be32(b, off);
    off += 4;
    std::string m = b.substr(off, len);
    // Moves on by the announced length even when substr had less to give, so a record that claims
    // too much leaves off past the end and fails the size check after the loop.
    off += len;
    EXPECT_EQ(m[0], 1);
    out.push_back(tile{be32(m, 1), be16(m, 5), be16(m, 7), be16(m, 9), be16(m, 11), m.substr(13)});
  }
  // Also catches one to three stray bytes at the end, which are too few for another length and so
  // stop the loop early.
  EXPECT_EQ(off, b.size());
  return out;
}

// A picture where every tile differs from the others.
video::Frame busyFrame(int w, int h) {
  video::Frame f = capfake::solidFrame(w, h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = f.Pix.data() + static_cast<std::size_t>(y) * f.Stride + 4 * x;
      p[0] = static_cast<std::uint8_t>(x * 3 + y);
      p[1] = static_cast<std::uint8_t>(y * 5);
      // This byte alone tells the tiles apart at the sizes used here: at 200 x 130 the columns
      // give 0, 40, 80 and 120 and the rows add 0, 7 or 14, so no two tiles share a value.
      p[2] = static_cast<std::uint8_t>((x / 64) * 40 + (y / 64) * 7);
    }
  return f;
}

// A tile stream wired to fakes, with one picture that a test edits between passes. The copy
// function keeps a pointer to this object, so it must stay where it was built.
struct stream {
  scriptedScreen src;
  session s;
  std::shared_ptr<recordingChannel> ch = std::make_shared<recordingChannel>();
  std::unique_ptr<video::tileStream> ts;
  video::Frame picture;  // what the screen shows; copied for every capture

  explicit stream(int w = 200, int h = 130, int workers = 8) : picture(busyFrame(w, h)) {
    // Two monitors of equal size side by side, given as left, top, right, bottom. The copy
    // function ignores which one is asked for, so after a monitor switch the pixels are the same
    // and a resend cannot come from changed content.
    src.mons = {{0, 0, w, h}, {w, 0, 2 * w, h}};
    src.copyFn = [this](const video::MonitorRect&) -> util::Result<video::Frame> {
      video::Frame f = capfake::solidFrame(picture.W, picture.H, 0);
      // Both frames come from solidFrame with the same size, so their buffers match in length and
      // layout. The stream gets its own buffer, and later edits of picture do not reach a frame it
      // already took.
      std::memcpy(f.Pix.data(), picture.Pix.data(), picture.Pix.size());
      return f;
    };
    // The tests that start run() set a much lower rate before they do, because they measure the
    // pacing.
    s.settings.fps = 1000;
    video::tileTiming t;
    t.backPressurePause = 1ms;
    t.noMonitorsPause = 1ms;
    t.captureErrorPause = 1ms;
    ts = std::make_unique<video::tileStream>(s.link(), ch, src, t, workers);
  }
};

TEST(TileGrid, Sizes) {
  struct Case {
    int w, h, cols, rows;
    video::tileRect last;
  } cases[] = {
      {1366, 768, 22, 12, {1344, 704, 1366, 768}},
      {1920, 1080, 30, 17, {1856, 1024, 1920, 1080}},
      {64, 64, 1, 1, {0, 0, 64, 64}},
      {65, 1, 2, 1, {64, 0, 65, 1}},
  };
  for (const Case& c : cases) {
    video::tileGrid g = video::gridFor(c.w, c.h);
    EXPECT_EQ(g.cols, c.cols);
    EXPECT_EQ(g.rows, c.rows);
    // The last tile is cut at the picture's edge instead of being padded: at 1366 x 768 it starts
    // at 21 * 64 = 1344 and 11 * 64 = 704 and ends at 1366 and 768.
    EXPECT_EQ(g.tile(g.count() - 1), c.last) << c.w << "x" << c.h;
  }
  EXPECT_EQ(video::gridFor(1366, 768).tile(21).width(), 22);
  // Tiles are numbered row by row, so 29 + 30 * 16 = 509 is the last column of the last row. Its
  // height is 1080 - 1024 = 56.
  EXPECT_EQ(video::gridFor(1920, 1080).tile(29 + 30 * 16).height(), 56);
}

TEST(TileMessages, BytesOnTheWire) {
  // The monitor number gets one byte, so 258 (0x102) goes out as 0x02. The expected strings carry
  // an explicit length because they contain zero bytes, which would end a plain literal early.
  EXPECT_EQ(video::geometryMessage(0x1234, 0x0567, 258, 2),
            std::string("\x00\x12\x34\x05\x67\x02\x02", 7));
  EXPECT_EQ(video::frameEndMessage(0x01020304), std::string("\x02\x01\x02\x03\x04", 5));
  std::string h;
  // The rectangle is given by its corners but sent as position and size: 86 - 64 = 22 is the 0x16
  // and 192 - 128 = 64 is the last 0x40.
  video::appendTileHeader(h, 7, {64, 128, 86, 192});
  EXPECT_EQ(h, std::string("\x01\x00\x00\x00\x07\x00\x40\x00\x80\x00\x16\x00\x40", 13));
}

// A batch costs one type byte plus four bytes and the message for each record. Two messages of
// 29,996 bytes would need 1 + 2 * 30,000 = 60,001 bytes, one over the limit, so they are split.
TEST(TileMessages, BatchRule) {
  auto msg = [](std::size_t n) { return std::string(n, 'x'); };
  struct Case {
    std::vector<std::size_t> tiles;
    std::vector<std::size_t> batchSizes;  // records per batch
  } cases[] = {
      {{100, 100, 100}, {3}},
      {{59994}, {1}},
      {{59996}, {1}},                // alone and longer than 60,000 bytes
      {{10, 59995, 10}, {1, 1, 1}},  // a tile over 59,995 bytes never shares
      {{29995, 29995}, {2}},         // 1 + 2 * (4 + 29995) = 59999
      {{29996, 29996}, {1, 1}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> tiles;
    for (std::size_t n : c.tiles) tiles.push_back(msg(n));
    auto batches = video::packBatches(tiles);
    ASSERT_EQ(batches.size(), c.batchSizes.size());
    // Runs on across the batches, so the length checks also prove that packing neither reorders
    // nor drops a tile: the two small ones around the 59,995-byte tile must not be joined.
    std::size_t t = 0;
    for (std::size_t b = 0; b < batches.size(); ++b) {
      std::size_t off = 1, records = 0;
      while (off < batches[b].size()) {
        const std::uint32_t len = be32(batches[b], off);
        EXPECT_EQ(len, c.tiles[t++]);
        off += 4 + len;
        ++records;
      }
      EXPECT_EQ(records, c.batchSizes[b]);
      // A lone record may exceed the limit, since a tile is not divided; the limit binds only
      // batches that share.
      if (records > 1) {
        EXPECT_LE(batches[b].size(), video::batchLimit);
      }
    }
  }
}

TEST(TileHash, EveryByteCountsAndOnlyTheTile) {
  // Two pixels wider and six rows higher than the hashed tile needs, so that there are neighbours
  // to change on its right and below it.
  video::Frame a = busyFrame(130, 70);
  const std::uint64_t h = video::tileHash(a, 64, 0, 128, 64);
  a.Pix[static_cast<std::size_t>(63) * a.Stride + 4 * 127 + 3] ^= 1;  // alpha, last pixel
  EXPECT_NE(video::tileHash(a, 64, 0, 128, 64), h);
  // A new reference value, because the alpha change above stays in the picture.
  const std::uint64_t h2 = video::tileHash(a, 64, 0, 128, 64);
  a.Pix[static_cast<std::size_t>(64) * a.Stride + 4 * 64] ^= 1;  // just below the tile
  a.Pix[4 * 128] ^= 1;                                           // just right of it
  EXPECT_EQ(video::tileHash(a, 64, 0, 128, 64), h2);
}

TEST(TileStream, FirstPassSendsGeometryEveryTileAndFrameEndOne) {
  stream st(200, 130);  // 4 x 3 tiles, last column 8 wide, last row 2 high
  ASSERT_TRUE(st.ts->pass());
  auto sent = st.ch->take();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent.front(), video::geometryMessage(200, 130, 0, 2));
  EXPECT_EQ(sent.back(), video::frameEndMessage(1));
  std::vector<tile> tiles;
  // Skips the geometry message in front and the frame end at the back; what lies between are
  // batches.
  for (std::size_t i = 1; i + 1 < sent.size(); ++i)
    for (tile& t : unbatch(sent[i])) tiles.push_back(t);
  ASSERT_EQ(tiles.size(), 12u);
  tjhandle dec = tjInitDecompress();
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const tile& t = tiles[i];
    EXPECT_EQ(t.seq, 1u);
    // Row-major order, whatever order the workers finished in.
    EXPECT_EQ(t.x, 64 * (i % 4));
    EXPECT_EQ(t.y, 64 * (i / 4));
    EXPECT_EQ(t.w, i % 4 == 3 ? 8u : 64u);
    EXPECT_EQ(t.h, i / 4 == 2 ? 2u : 64u);
    int w = 0, h = 0, sub = 0, cs = 0;
    // Reads only the JPEG header: the coded size must equal the size in the tile header, so edge
    // tiles are encoded at 8 wide or 2 high and not filled up to 64.
    ASSERT_EQ(tjDecompressHeader3(dec, reinterpret_cast<const unsigned char*>(t.jpeg.data()),
                                  t.jpeg.size(), &w, &h, &sub, &cs),
              0);
    EXPECT_EQ(static_cast<unsigned>(w), t.w);
    EXPECT_EQ(static_cast<unsigned>(h), t.h);
  }
  tjDestroy(dec);

  // A still screen: nothing more, and the sequence number stays.
  ASSERT_TRUE(st.ts->pass());
  // Not even a frame end goes out, so a viewer sees a new sequence number only when tiles changed.
  EXPECT_TRUE(st.ch->take().empty());
  EXPECT_EQ(st.ts->sequence(), 1u);
}

TEST(TileStream, OneChangedPixelIsOneBatchWithOneRecord) {
  stream st(200, 130);
  ASSERT_TRUE(st.ts->pass());
  st.ch->take();
  // Pixel (130, 70) lies in column 130 / 64 = 2 and row 70 / 64 = 1, hence the tile at (128, 64)
  // expected below.
  st.picture.Pix[static_cast<std::size_t>(70) * st.picture.Stride + 4 * 130] ^= 0x80;
  ASSERT_TRUE(st.ts->pass());
  auto sent = st.ch->take();
  // The batch and the frame end; geometry is not repeated while monitor and size stay the same.
  ASSERT_EQ(sent.size(), 2u);
  auto tiles = unbatch(sent[0]);
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_EQ(tiles[0].x, 128u);
  EXPECT_EQ(tiles[0].y, 64u);
  EXPECT_EQ(tiles[0].seq, 2u);
  // Batch type byte, record length, tile header and JPEG data, with nothing else in between.
  EXPECT_EQ(sent[0].size(), 1 + 4 + 13 + tiles[0].jpeg.size());
  EXPECT_EQ(sent[1], video::frameEndMessage(2));
}

TEST(TileStream, FullResendConditions) {
  stream st(200, 130);
  ASSERT_TRUE(st.ts->pass());
  st.ch->take();
  // Settings are changed under the session's mutex.
  auto setting = [&](auto fn) {
    std::lock_guard lk(st.s.mu);
    fn(st.s.settings);
  };
  // "refresh": geometry and every tile again.
  setting([](video::Settings& s) { s.full = true; });
  ASSERT_TRUE(st.ts->pass());
  auto sent = st.ch->take();
  // Geometry, a single batch and the frame end: the twelve small JPEGs fit into one batch.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], video::geometryMessage(200, 130, 0, 2));
  EXPECT_EQ(unbatch(sent[1]).size(), 12u);
  EXPECT_FALSE(st.s.settings.full);  // consumed
  // Another monitor.
  setting([](video::Settings& s) { s.monitor = 1; });
  ASSERT_TRUE(st.ts->pass());
  sent = st.ch->take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], video::geometryMessage(200, 130, 1, 2));
  // A monitor past the list shows monitor 0, and the geometry says so.
  setting([](video::Settings& s) { s.monitor = 5; });
  ASSERT_TRUE(st.ts->pass());
  sent = st.ch->take();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], video::geometryMessage(200, 130, 0, 2));
  // A new picture size.
  st.picture = busyFrame(100, 50);
  ASSERT_TRUE(st.ts->pass());
  sent = st.ch->take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], video::geometryMessage(100, 50, 0, 2));
  // 100 x 50 makes two columns and one row. The monitor setting is still 5, so the geometry keeps
  // reporting monitor 0.
  EXPECT_EQ(unbatch(sent[1]).size(), 2u);
}

TEST(TileStream, SequenceNumberWraps) {
  stream st(64, 64);
  // Sets the last number used; the next pass with something to send adds one, and the 32-bit
  // counter goes from its maximum to 0.
  st.ts->setSequence(4294967295u);
  ASSERT_TRUE(st.ts->pass());
  auto sent = st.ch->take();
  EXPECT_EQ(sent.back(), video::frameEndMessage(0));
  EXPECT_EQ(unbatch(sent[1])[0].seq, 0u);
}

TEST(TileStream, BackPressureCapturesNothing) {
  stream st;
  st.ch->buffered = video::backPressureLimit + 1;
  // Holding back is not an end: the pass still returns true, so the caller keeps going and tries
  // again.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(st.ts->pass());
  EXPECT_EQ(st.src.copies.load(), 0);
  EXPECT_TRUE(st.ch->take().empty());
  st.ch->buffered = video::backPressureLimit;  // exactly 2 MiB is still fine
  ASSERT_TRUE(st.ts->pass());
  EXPECT_EQ(st.src.copies.load(), 1);
}

TEST(TileStream, EndConditions) {
  {
    stream st;
    st.ch->state = rtc::ChannelState::Closed;
    EXPECT_FALSE(st.ts->pass());
  }
  {
    stream st;
    st.s.closed.raise();
    EXPECT_FALSE(st.ts->pass());
  }
  {
    stream st;
    // failFrom counts messages from 0, so in a first pass 0 is the geometry, 1 the first batch
    // and, with a single batch, 2 the frame end.
    st.ch->failFrom = 0;  // the geometry message cannot be sent
    EXPECT_FALSE(st.ts->pass());
  }
  {
    stream st;
    st.ch->failFrom = 1;  // the first batch cannot be sent
    EXPECT_FALSE(st.ts->pass());
  }
  {
    // One tile means exactly one batch, which makes message 2 certain to be the frame end.
    stream st(64, 64);
    st.ch->failFrom = 2;  // a lost frame-end message is ignored
    EXPECT_TRUE(st.ts->pass());
  }
  {
    // A capture failure or no monitors: the pass ends early; the stream goes on.
    stream st;
    st.src.copyFn = [](const video::MonitorRect&) -> util::Result<video::Frame> {
      return util::fail("no X display");
    };
    EXPECT_TRUE(st.ts->pass());
    std::lock_guard lk(st.src.mu);
    st.src.mons.clear();
  }
}

TEST(TileStream, RunEndsWhenTheSessionCloses) {
  stream st;
  st.s.settings.fps = 2;  // the pacing wait is what the close interrupts
  std::thread t([&] { st.ts->run(); });
  // Far shorter than the 500 ms between passes at two frames a second, so the close arrives during
  // the wait after the first pass and the sequence number stays at 1.
  std::this_thread::sleep_for(20ms);
  st.s.closed.raise();
  t.join();
  EXPECT_EQ(st.ts->sequence(), 1u);
}

TEST(TileStream, AFullRequestEndsThePacingWaitAtOnce) {
  // At one frame a second a refresh on a still screen is served within a fraction of that.
  stream st;
  st.s.settings.fps = 1;
  std::thread t([&] { st.ts->run(); });
  auto sent = [&] {
    // The stream's thread appends to this list while the test polls it, so its length is read
    // under the channel's mutex.
    std::lock_guard lk(st.ch->mu);
    return st.ch->sent.size();
  };
  for (int i = 0; i < 200 && sent() < 3; i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(sent(), 3u);  // geometry, one batch, frame end
  // Gives the loop time to settle into its pacing wait, so the request has to interrupt that wait.
  std::this_thread::sleep_for(100ms);
  const auto asked = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(st.s.mu);
    st.s.settings.full = true;
  }
  for (int i = 0; i < 400 && sent() < 6; i++) std::this_thread::sleep_for(1ms);
  const auto took = std::chrono::steady_clock::now() - asked;
  st.s.closed.raise();
  t.join();
  auto msgs = st.ch->take();
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(msgs[3][0], 0) << "a geometry message first";
  EXPECT_EQ(unbatch(msgs[4]).size(), 12u) << "then every tile";
  // Waiting for the next tick would take roughly 900 ms, as only about 100 ms of the one-second
  // interval have passed when the request is made.
  EXPECT_LT(took, 400ms);
}

TEST(TileStream, OneWorkerAndEightAgree) {
  // 300 x 200 gives 5 x 4 = 20 tiles, more than eight workers can hold at once. The whole message
  // lists are compared, so order, packing and JPEG bytes must not depend on the number of threads.
  stream one(300, 200, 1), eight(300, 200, 8);
  ASSERT_TRUE(one.ts->pass());
  ASSERT_TRUE(eight.ts->pass());
  EXPECT_EQ(one.ch->take(), eight.ch->take());
}

// Paints the rectangle with a pattern of its own (`salt`), every tile inside distinct.
void paint(video::Frame& f, const video::MonitorRect& r, int salt) {
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) {
      std::uint8_t* p = f.Pix.data() + static_cast<std::size_t>(y) * f.Stride + 4 * x;
      p[0] = static_cast<std::uint8_t>(x * 7 + salt);
      p[1] = static_cast<std::uint8_t>(y * 3 + salt * 5);
      p[2] = static_cast<std::uint8_t>(salt * 40 + x / 16);
    }
}

// A recorded sequence of screens and their damage, replayed on two streams: one copies the
// whole screen and hashes every tile each pass, the other keeps the damage capturer's picture
// and looks only at the damaged tiles. The viewer must get the same bytes from both.
TEST(TileStream, DamageDrivenPassesSendTheSameBytesAsFullPasses) {
  const int w = 300, h = 170;  // 5 x 3 tiles, last column 44 wide, last row 42 high
  video::Frame screen = busyFrame(w, h);
  std::vector<video::MonitorRect> damage;
  bool lose = false;
  int grabs = 0;

  // Both streams watch the same screen, but only the second gets a damage function; the first has
  // to fall back to copying.
  stream full(w, h), dmg(w, h);
  for (stream* st : {&full, &dmg})
    st->src.copyFn = [&screen](const video::MonitorRect&) -> util::Result<video::Frame> {
      video::Frame f = capfake::solidFrame(screen.W, screen.H, 0);
      std::memcpy(f.Pix.data(), screen.Pix.data(), screen.Pix.size());
      return f;
    };
  dmg.src.damageFn = [&](const video::MonitorRect&) -> util::Result<video::damageCapturerPtr> {
    return video::damageCapturerPtr(std::make_unique<capfake::scriptedDamage>(
        &screen, [&]() -> util::Result<std::vector<video::MonitorRect>> {
          // Counted before the failure is decided, so a lost grab counts too and the total must
          // equal the number of steps.
          ++grabs;
          if (lose) return util::fail("desktop duplication lost");
          return damage;
        }));
  };

  struct step {
    const char* what;
    std::function<void()> change;  // the screen's change
    std::vector<video::MonitorRect> damage;
    bool full = false, lose = false;
    int monitor = 0;
  };
  auto pixel = [&](int x, int y, std::uint8_t v) {
    screen.Pix[static_cast<std::size_t>(y) * screen.Stride + 4 * x + 1] = v;
  };
  // Saved before any step runs. By the time it is put back, the window has been painted over this
  // pixel: green is then 70 * 3 + 5 = 215, while the saved value is 70 * 5 - 256 = 94, so the step
  // is a real change.
  const std::uint8_t was = screen.Pix[static_cast<std::size_t>(70) * screen.Stride + 4 * 130 + 1];
  const std::vector<step> steps = {
      {"first picture", [] {}, {}},
      {"one pixel", [&] { pixel(130, 70, 0x55); }, {{130, 70, 131, 71}}},
      {"a window",
       [&] {
         // Covers columns 1 to 4 and rows 0 and 1, eight tiles, most of them only in part.
         paint(screen, {100, 20, 260, 90}, 1);
       },
       {{100, 20, 260, 90}}},
      {"damage without a change", [] {}, {{0, 0, 300, 64}}},
      {"still", [] {}, {}},
      {"a pixel back as it was", [&] { pixel(130, 70, was); }, {{130, 70, 131, 71}}},
      {"ragged corner, origin, a tile crossing",
       [&] {
         pixel(299, 169, 1);
         pixel(0, 0, 2);
         // Two pixels on each side of the corner at (64, 64), so this small rectangle touches four
         // tiles.
         paint(screen, {63, 63, 65, 65}, 2);
       },
       {{299, 169, 300, 170}, {0, 0, 1, 1}, {63, 63, 65, 65}}},
      {"damage past the picture",
       [&] {
         // The damage reported for this step reaches to (400, 400), beyond the 300 x 170 picture,
         // and must be cut to the tiles that exist; the painted part lies in the last one.
         paint(screen, {280, 150, 300, 170}, 3);
       },
       {{280, 150, 400, 400}}},
      {"refresh while a tile changes", [&] { pixel(10, 10, 9); }, {{10, 10, 11, 11}}, true},
      {"capture lost: a copy instead",
       [&] {
         // No damage is listed because the grab fails in this step; the change has to be found in
         // the copied screen.
         paint(screen, {0, 100, 300, 170}, 4);
       },
       {},
       false,
       true},
      {"opened again", [] {}, {}},
      {"a change after",
       [&] {
         paint(screen, {200, 0, 300, 60}, 5);
       },
       {{200, 0, 300, 60}}},
      {"another monitor", [&] { pixel(5, 140, 7); }, {{5, 140, 6, 141}}, false, false, 1},
      {"a change there",
       [&] {
         // Exactly the tile in column 1, row 1. With exclusive edges at 128 its neighbours are not
         // damaged.
         paint(screen, {64, 64, 128, 128}, 6);
       },
       {{64, 64, 128, 128}},
       false,
       false,
       1},
  };
  int sentSomething = 0;
  for (const step& s : steps) {
    s.change();
    // The capturer's callback reads these variables by reference, so they must be set before the
    // passes run.
    damage = s.damage;
    lose = s.lose;
    for (stream* st : {&full, &dmg}) {
      std::lock_guard lk(st->s.mu);
      st->s.settings.full = s.full;
      st->s.settings.monitor = s.monitor;
    }
    ASSERT_TRUE(full.ts->pass());
    ASSERT_TRUE(dmg.ts->pass());
    EXPECT_EQ(dmg.ts->damageDriven(), !s.lose) << s.what;
    const auto a = full.ch->take(), b = dmg.ch->take();
    // Compares whole messages, sequence numbers included, so a tile that one stream missed or sent
    // needlessly would show.
    EXPECT_EQ(a, b) << s.what;
    sentSomething += a.empty() ? 0 : 1;
  }
  EXPECT_EQ(sentSomething, 11);  // all but the damage without a change, the still screen and
                                 // the reopened capture
  EXPECT_EQ(full.ts->sequence(), dmg.ts->sequence());
  EXPECT_EQ(dmg.src.copies.load(), 1);       // only for the lost capture
  EXPECT_EQ(dmg.src.damageOpens.load(), 3);  // first, after the loss, the other monitor
  EXPECT_EQ(grabs, static_cast<int>(steps.size()));
}

TEST(TileStream, AStillScreenCostsNoCopyWithDamage) {
  stream st(200, 130);
  int grabs = 0;
  st.src.damageFn = [&](const video::MonitorRect&) -> util::Result<video::damageCapturerPtr> {
    return video::damageCapturerPtr(std::make_unique<capfake::scriptedDamage>(
        &st.picture, [&]() -> util::Result<std::vector<video::MonitorRect>> {
          ++grabs;
          return std::vector<video::MonitorRect>{};
        }));
  };
  ASSERT_TRUE(st.ts->pass());
  EXPECT_EQ(st.ch->take().size(), 3u);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(st.ts->pass());
  EXPECT_TRUE(st.ch->take().empty());
  // One grab for the first pass and one for each of the five that follow: a still screen is still
  // asked for its damage.
  EXPECT_EQ(grabs, 6);
  EXPECT_EQ(st.src.copies.load(), 0);
  EXPECT_EQ(st.ts->sequence(), 1u);
}

// A damage capture that can wait: it sees a change once `changed` is set.
class waitingDamage : public capfake::scriptedDamage {
 public:
  waitingDamage(const video::Frame* screen, std::atomic<bool>& changed)
      : scriptedDamage(screen,
                       [&changed]() -> util::Result<std::vector<video::MonitorRect>> {
                         // Taking the flag and clearing it is one step, so a change is reported as
                         // damage exactly once.
                         if (!changed.exchange(false)) return std::vector<video::MonitorRect>{};
                         return std::vector<video::MonitorRect>{{0, 0, 8, 8}};
                       }),
        changed_(changed) {}
  // Polls about every millisecond and only looks at the flag. It must not clear it, because the
  // grab that follows a wake-up needs it to report the damage.
  bool WaitChange(std::chrono::nanoseconds timeout) override {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (changed_) return true;
      std::this_thread::sleep_for(1ms);
    }
    // One last look, for a change that came during the final sleep or when the timeout was zero.
    return changed_;
  }

 private:
  std::atomic<bool>& changed_;
};

TEST(TileStream, AChangeOnAStillScreenIsSentWhenItComesNotAtTheNextTick) {
  // Two passes a second: the change comes 100 ms into the wait that follows the first pass's
  // interval, 400 ms before the next tick.
  stream st(200, 130);
  st.s.settings.fps = 2;
  std::atomic<bool> changed{false};
  st.src.damageFn = [&](const video::MonitorRect&) -> util::Result<video::damageCapturerPtr> {
    return video::damageCapturerPtr(std::make_unique<waitingDamage>(&st.picture, changed));
  };
  auto sent = [&] {
    std::lock_guard lk(st.ch->mu);
    return st.ch->sent.size();
  };
  const auto t0 = std::chrono::steady_clock::now();
  std::thread t([&] { st.ts->run(); });
  for (int i = 0; i < 200 && sent() < 3; i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(sent(), 3u);
  // Measured from t0 and not from the end of the polling above, so the change falls at a known
  // place between the ticks at about 500 and 1000 ms.
  std::this_thread::sleep_until(t0 + 600ms);
  // Written before the flag is raised, so the grab that takes the flag finds the new pixel. It
  // lies inside the 8 x 8 damage rectangle.
  st.picture.Pix[0] ^= 0xff;
  const auto at = std::chrono::steady_clock::now();
  changed = true;
  // Three messages from the first pass, then one batch and its frame end.
  for (int i = 0; i < 1000 && sent() < 5; i++) std::this_thread::sleep_for(1ms);
  const auto took = std::chrono::steady_clock::now() - at;
  st.s.closed.raise();
  t.join();
  EXPECT_EQ(st.ts->sequence(), 2u);
  // Below the 400 ms left until the next tick, so a stream that only looked at ticks would fail
  // here.
  EXPECT_LT(took, 250ms);
}

TEST(TileStream, WithoutDamageTrackingEveryPassCopiesAndTheOpenIsRetriedLater) {
  stream st(200, 130);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(st.ts->pass());
  EXPECT_FALSE(st.ts->damageDriven());
  // One copy per pass even though the picture never changes: without damage information, only a
  // fresh copy can show that.
  EXPECT_EQ(st.src.copies.load(), 4);
  EXPECT_EQ(st.src.damageOpens.load(), 1);  // not again within the retry time
}

}  // namespace
