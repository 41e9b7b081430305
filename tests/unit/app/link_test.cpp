#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/ws.h"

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
