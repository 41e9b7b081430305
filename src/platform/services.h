// The service manager: listing services and starting, stopping and changing how they start.
// Windows: the service control manager; Linux: systemd over D-Bus. An interface, so the rules
// built on top of it are tested against a fake.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

namespace platform {

struct ServiceInfo {
  std::string name;
  std::string display;
  std::string state;  // "stopped", "starting", "stopping", "running", "paused", "unknown", ""
  std::string start;  // "auto", "manual", "disabled", ""
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual util::Result<std::vector<ServiceInfo>> list() = 0;
  // Fails when the service cannot be opened (unknown name, no rights).
  virtual util::Status open(const std::string& name) = 0;
  // The current state, in the words of ServiceInfo::state.
  virtual util::Result<std::string> state(const std::string& name) = 0;
  virtual util::Status start(const std::string& name) = 0;
  virtual util::Status stop(const std::string& name) = 0;
  // startType: "auto", "manual" or "disabled".
  virtual util::Status setStartType(const std::string& name, const std::string& startType) = 0;
};

using ServiceManagerPtr = std::shared_ptr<ServiceManager>;

// Connects to the local service manager; the system's error text when it cannot be reached.
util::Result<ServiceManagerPtr> connectServiceManager();

}  // namespace platform
