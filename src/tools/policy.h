// Per-session restrictions that the server sends with a connection request.
#pragma once

namespace tools {

struct Policy {
  bool BlockTools = false;    // every tools request refused
  bool BlockFiles = false;    // the "file" channel and the tools file transfers refused
  bool BlockScripts = false;  // stored with the session; nothing consults it
};

}  // namespace tools
