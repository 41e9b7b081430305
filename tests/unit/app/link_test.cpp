#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/ws.h"
#include "agent/ws_frames.h"

namespace {

TEST(Link, WsURL) {
  using agent::buildWsURL;
  EXPECT_EQ(
      buildWsURL("http://h:8080/some/path?x=1", "attended", "PC1", "windows/amd64", "", "", ""),
      "ws://h:8080/ws?host=PC1&mode=attended&os=windows%2Famd64&role=agent");
  EXPECT_EQ(buildWsURL("https://h", "attended", "PC1", "windows/amd64", "", "", ""),
            "wss://h/ws?host=PC1&mode=attended&os=windows%2Famd64&role=agent");
  EXPECT_EQ(buildWsURL("wss://h", "attended", "PC1", "linux/amd64", "", "", ""),
            "ws://h/ws?host=PC1&mode=attended&os=linux%2Famd64&role=agent");
  EXPECT_EQ(
      buildWsURL("http://h", "unattended", "My PC", "linux/amd64", "gold", "d1", ""),
      "ws://h/"
      "ws?device=d1&host=My+PC&level=gold&mode=unattended&os=linux%2Famd64&role=agent&secret=");
  // Only exactly "unattended" sends the device keys.
  EXPECT_EQ(buildWsURL("http://h", "Unattended", "a", "b", "", "d", "s"),
            "ws://h/ws?host=a&mode=Unattended&os=b&role=agent");
}

TEST(Link, ConsentText) {
  EXPECT_EQ(
      agent::consentText("Ann from Acme", "ann@acme.test"),
      "Ann from Acme (ann@acme.test) wants to view and control this computer.\n\nOnly allow this "
      "if you contacted this person or business yourself.\nReal companies never call you out "
      "of the blue to fix your PC.\n\nAllow access?");
  EXPECT_EQ(agent::consentText("ann@acme.test", "ann@acme.test").rfind("ann@acme.test wants", 0),
            0u);
  // A NUL in the name or e-mail cannot cut the warning off.
  EXPECT_EQ(agent::consentText(std::string("Ev\0e", 4), std::string("x\0", 2))
                .rfind("Ev\xEF\xBF\xBD"
                       "e (x\xEF\xBF\xBD) wants to view and control this computer.",
                       0),
            0u);
  // Control characters cannot hide or rewrite the text: they show as U+FFFD. The name keeps
  // the line feeds of the branded warning; the e-mail keeps none.
  const std::string R = "\xEF\xBF\xBD";
  EXPECT_EQ(agent::consentText("Bob\x1b[8m\n\nWARNING: x", "b@x\x1b[2K\n")
                .rfind("Bob" + R + "[8m\n\nWARNING: x (b@x" + R + "[2K" + R + ") wants", 0),
            0u);
}

// The server's frames, however the reads cut them: only the opcodes of text frame headers
// change (to binary), never the HTTP head, a payload byte, a continuation or a control frame.
TEST(Link, TextFramesReachTheClientAsBinary) {
  using Bytes = std::vector<unsigned char>;
  Bytes in, want;
  auto add = [&](const Bytes& b, const Bytes& w) {
    in.insert(in.end(), b.begin(), b.end());
    want.insert(want.end(), w.begin(), w.end());
  };
  auto same = [&](const Bytes& b) { add(b, b); };
  std::string head = "HTTP/1.1 101 Switching Protocols\r\nX: \x81\r\r\n\r\n";
  same(Bytes(head.begin(), head.end()));
  add({0x81, 3, 0x81, 0xC3, 0x28}, {0x82, 3, 0x81, 0xC3, 0x28});  // invalid UTF-8 in text
  Bytes mid(300, 0x81);
  Bytes f = {0x81, 126, 0x01, 0x2C}, g = {0x82, 126, 0x01, 0x2C};
  f.insert(f.end(), mid.begin(), mid.end());
  g.insert(g.end(), mid.begin(), mid.end());
  add(f, g);                                 // 16-bit length, payload of 0x81 bytes
  same({0x82, 2, 0x81, 0x01});               // binary
  same({0x89, 1, 0x81});                     // ping
  add({0x01, 1, 'a'}, {0x02, 1, 'a'});       // first fragment of a text message
  same({0x80, 1, 0x81});                     // its continuation
  add({0x81, 0x82, 1, 2, 3, 4, 0x81, 0x81},  // masked
      {0x82, 0x82, 1, 2, 3, 4, 0x81, 0x81});
  Bytes big = {0x81, 127, 0, 0, 0, 0, 0, 1, 0x11, 0x70}, bigw = big;  // 70000, 64-bit length
  bigw[0] = 0x82;
  big.resize(big.size() + 70000, 0x81);
  bigw.resize(bigw.size() + 70000, 0x81);
  add(big, bigw);
  add({0x81, 0}, {0x82, 0});  // empty text
  add({0x81, 1, 'z'}, {0x82, 1, 'z'});
  for (std::size_t step : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7),
                           std::size_t(4096), in.size()}) {
    Bytes b = in;
    agent::FrameScanner sc;
    for (std::size_t i = 0; i < b.size(); i += step)
      sc.feed(b.data() + i, std::min(step, b.size() - i));
    EXPECT_TRUE(b == want) << "reads of " << step << " bytes";
  }
}

TEST(Link, UrlParsing) {
  auto u = agent::parseUrl("http://user:pw@[::1]:81/p?q=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, "81");
  EXPECT_EQ(u->path, "/p");
  EXPECT_EQ(u->query, "q=1");
  EXPECT_FALSE(agent::parseUrl("not a url"));
  EXPECT_FALSE(agent::parseUrl("http://h:8x"));
}

}  // namespace
