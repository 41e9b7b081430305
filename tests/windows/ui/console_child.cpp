// A console program for the console test: registers for control events, says where it runs
// from, and reports the first event it is given.
#include "platform/console.h"
#include "platform/host.h"

int main() {
  platform::watchConsoleEvents();
  platform::writeConsole(1, "ready " + platform::executablePath() + "\n");
  platform::waitConsoleEvent();
  platform::writeConsole(1, "event\n");
  platform::consoleEventDone();
  return 0;
}
