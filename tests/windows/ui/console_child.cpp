// A console program for the console test: registers for control events, titles its console,
// says where it runs from, and reports the first event it is given.
#include "platform/console.h"
#include "platform/host.h"

int main() {
  platform::watchConsoleEvents();
  // Written before the title switches the console to UTF-8: the text must not depend on it.
  platform::writeConsole(1, "ready " + platform::executablePath() + "\n");
  platform::setConsoleTitle("Caf\xC3\xA9 Support \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC", 1);
  platform::writeConsole(1, "titled\n");
  platform::waitConsoleEvent();
  platform::writeConsole(1, "event\n");
  platform::consoleEventDone();
  return 0;
}
