// The installed agent's place and the system settings its installation changes; shared by
// `orvane-agent install`/`uninstall` and the Windows Installer package's custom actions.
#pragma once

#include <windows.h>
// After windows.h:
#include <aclapi.h>

#include <string>

#include "platform/agent_service.h"
#include "util/result.h"

namespace platform {

// The program's file name inside its folder.
inline constexpr const char* kAgentProgramFile = "orvane-agent.exe";

// %ProgramFiles%\Orvane (the 64-bit Program Files folder).
util::Result<std::string> agentInstallFolder();
// Creates `folder` if needed and gives it a protected access list, inherited by everything in
// it: LocalSystem and the Administrators group may change it, everybody else may only read and
// run; its owner becomes the Administrators group. A folder that is a link (a reparse point) is
// refused, so is a path that is a file. `setSecurity` applies the list (SetNamedSecurityInfoW's
// shape; tests pass one that records it).
using SetSecurityFn = DWORD(WINAPI*)(LPWSTR, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID, PSID, PACL,
                                     PACL);
util::Status protectAgentFolder(const std::string& folder,
                                SetSecurityFn setSecurity = &SetNamedSecurityInfoW);
// Copies `program` into `folder` as kAgentProgramFile, replacing the one there (nothing is copied
// when `program` is that file already; one still running is renamed aside and deleted at the
// next start of Windows); returns the installed file's path.
util::Result<std::string> copyAgentProgram(const std::string& program, const std::string& folder);
// Deletes kAgentProgramFile and then `folder` when it is empty. A file still in use (the running
// program itself, or one still in use after `inUseWait`) and the folder it is in are deleted at
// the next start of Windows instead; `deferred` tells whether that happened.
util::Status removeAgentProgram(const std::string& folder, bool* deferred,
                                util::Duration inUseWait);

// Lets services generate the secure attention sequence (the SoftwareSASGeneration policy), and
// remembers the value found so that restoreServiceSAS can put it back. Setting it again keeps
// the first remembered value.
util::Status allowServiceSAS();
util::Status restoreServiceSAS();

// A package upgrade about to remove the installed one: the removal keeps the identity and the
// policy for the new package (which takes the mark when it has configured itself). Windows
// Installer tells an upgrade's removal by UPGRADINGPRODUCTCODE; not every implementation sets it.
util::Status markAgentUpgrade();
// Whether the mark was there; it is gone afterwards.
bool takeAgentUpgradeMark();

// The device identity in its protected key (agent_service_win32.cpp).
util::Status saveAgentIdentity(const AgentIdentity& id);
util::Status deleteAgentIdentity();
// Points the registered service at `program` with the command line `install` gives it (the
// path quoted, then kAgentServiceArg).
util::Status setAgentServiceProgram(const std::string& program);

}  // namespace platform
