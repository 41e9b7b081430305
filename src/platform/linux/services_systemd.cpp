// Services from systemd over D-Bus (sd-bus): units of type service; the state from the unit's
// ActiveState, the start type from its unit-file state (enabled → "auto", disabled →
// "manual", masked → "disabled"); start and stop jobs; enable, disable and mask.
#include <systemd/sd-bus.h>

#include <cstring>
#include <mutex>

#include "platform/services.h"

namespace platform {
namespace {

constexpr const char* kDest = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kMgr = "org.freedesktop.systemd1.Manager";

std::string errText(int r, const sd_bus_error* e) {
  if (e && sd_bus_error_is_set(e) && e->message) return e->message;
  return std::strerror(r < 0 ? -r : r);
}

std::string mapState(const std::string& active) {
  if (active == "active" || active == "reloading") return "running";
  if (active == "inactive" || active == "failed") return "stopped";
  if (active == "activating") return "starting";
  if (active == "deactivating") return "stopping";
  return "unknown";
}

std::string mapStart(const std::string& fileState) {
  if (fileState.empty()) return "";
  if (fileState.rfind("enabled", 0) == 0) return "auto";
  if (fileState.rfind("masked", 0) == 0) return "disabled";
  return "manual";  // disabled, static, indirect, generated, transient: started by hand or by
                    // others
}

std::string unitName(const std::string& name) {
  if (name.find('.') != std::string::npos) return name;
  return name + ".service";
}

class SystemdManager final : public ServiceManager {
 public:
  explicit SystemdManager(sd_bus* bus) : bus_(bus) {}
  ~SystemdManager() override { sd_bus_flush_close_unref(bus_); }

  util::Result<std::vector<ServiceInfo>> list() override {
    std::lock_guard lk(mu_);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, kDest, kPath, kMgr, "ListUnits", &err, &reply, "");
    if (r < 0) return failWith(r, &err);
    std::vector<ServiceInfo> out;
    r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "(ssssssouso)");
    while (r > 0) {
      const char *name, *desc, *load, *active, *sub, *follow, *path, *jobType, *jobPath;
      uint32_t jobId;
      r = sd_bus_message_read(reply, "(ssssssouso)", &name, &desc, &load, &active, &sub, &follow,
                              &path, &jobId, &jobType, &jobPath);
      if (r <= 0) break;
      std::string n = name;
      if (n.size() < 8 || n.compare(n.size() - 8, 8, ".service") != 0) continue;
      ServiceInfo s;
      s.name = n;
      s.display = (desc && *desc) ? desc : n;
      s.state = mapState(active);
      out.push_back(std::move(s));
    }
    sd_bus_message_unref(reply);
    if (r < 0) return failWith(r, &err);
    for (auto& s : out) s.start = mapStart(fileState(s.name));
    return out;
  }

  util::Status open(const std::string& name) override {
    std::lock_guard lk(mu_);
    auto p = unitPath(name);
    if (!p) return util::fail(p.error());
    std::string load = property(*p, "LoadState");
    if (load == "not-found") return util::fail("Unit " + unitName(name) + " not found.");
    return util::ok();
  }

  util::Result<std::string> state(const std::string& name) override {
    std::lock_guard lk(mu_);
    auto p = unitPath(name);
    if (!p) return util::fail(p.error());
    sd_bus_error err = SD_BUS_ERROR_NULL;
    char* v = nullptr;
    int r = sd_bus_get_property_string(bus_, kDest, p->c_str(), "org.freedesktop.systemd1.Unit",
                                       "ActiveState", &err, &v);
    if (r < 0) return failWith(r, &err);
    std::string s = mapState(v ? v : "");
    free(v);
    return s;
  }

  util::Status start(const std::string& name) override { return job("StartUnit", name); }
  util::Status stop(const std::string& name) override { return job("StopUnit", name); }

  util::Status setStartType(const std::string& name, const std::string& startType) override {
    std::lock_guard lk(mu_);
    std::string u = unitName(name);
    const char* units[] = {u.c_str(), nullptr};
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* m = nullptr;
    int r;
    if (startType != "disabled") {
      // A masked unit must be unmasked before it can be enabled or disabled.
      (void)callWithUnits("UnmaskUnitFiles", units, "b", false, &err);  // best effort
      sd_bus_error_free(&err);
    }
    const char* method = startType == "auto"       ? "EnableUnitFiles"
                         : startType == "disabled" ? "MaskUnitFiles"
                                                   : "DisableUnitFiles";
    r = sd_bus_message_new_method_call(bus_, &m, kDest, kPath, kMgr, method);
    if (r >= 0) r = sd_bus_message_append_strv(m, const_cast<char**>(units));
    if (r >= 0) {
      if (startType == "manual")
        r = sd_bus_message_append(m, "b", 0);
      else
        r = sd_bus_message_append(m, "bb", 0, 1);
    }
    sd_bus_message* reply = nullptr;
    if (r >= 0) r = sd_bus_call(bus_, m, 0, &err, &reply);
    sd_bus_message_unref(m);
    sd_bus_message_unref(reply);
    if (r < 0) return failWith(r, &err);
    r = sd_bus_call_method(bus_, kDest, kPath, kMgr, "Reload", &err, nullptr, "");
    if (r < 0) return failWith(r, &err);
    return util::ok();
  }

 private:
  util::Failure failWith(int r, sd_bus_error* err) {
    std::string t = errText(r, err);
    sd_bus_error_free(err);
    return util::fail(t);
  }

  int callWithUnits(const char* method, const char** units, const char*, bool runtime,
                    sd_bus_error* err) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &m, kDest, kPath, kMgr, method);
    if (r >= 0) r = sd_bus_message_append_strv(m, const_cast<char**>(units));
    if (r >= 0) r = sd_bus_message_append(m, "b", runtime ? 1 : 0);
    sd_bus_message* reply = nullptr;
    if (r >= 0) r = sd_bus_call(bus_, m, 0, err, &reply);
    sd_bus_message_unref(m);
    sd_bus_message_unref(reply);
    return r;
  }

  util::Result<std::string> unitPath(const std::string& name) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, kDest, kPath, kMgr, "LoadUnit", &err, &reply, "s",
                               unitName(name).c_str());
    if (r < 0) return failWith(r, &err);
    const char* path = nullptr;
    r = sd_bus_message_read(reply, "o", &path);
    std::string p = (r >= 0 && path) ? path : "";
    sd_bus_message_unref(reply);
    if (r < 0) return failWith(r, &err);
    return p;
  }

  std::string property(const std::string& path, const char* prop) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    char* v = nullptr;
    int r = sd_bus_get_property_string(bus_, kDest, path.c_str(), "org.freedesktop.systemd1.Unit",
                                       prop, &err, &v);
    sd_bus_error_free(&err);
    std::string s = (r >= 0 && v) ? v : "";
    free(v);
    return s;
  }

  std::string fileState(const std::string& unit) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, kDest, kPath, kMgr, "GetUnitFileState", &err, &reply, "s",
                               unit.c_str());
    sd_bus_error_free(&err);
    if (r < 0) return "";
    const char* st = nullptr;
    std::string s;
    if (sd_bus_message_read(reply, "s", &st) >= 0 && st) s = st;
    sd_bus_message_unref(reply);
    return s;
  }

  util::Status job(const char* method, const std::string& name) {
    std::lock_guard lk(mu_);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, kDest, kPath, kMgr, method, &err, &reply, "ss",
                               unitName(name).c_str(), "replace");
    sd_bus_message_unref(reply);
    if (r < 0) return failWith(r, &err);
    return util::ok();
  }

  std::mutex mu_;  // one call at a time on the connection
  sd_bus* bus_;
};

}  // namespace

util::Result<ServiceManagerPtr> connectServiceManager() {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return util::fail(std::strerror(-r));
  return ServiceManagerPtr(std::make_shared<SystemdManager>(bus));
}

}  // namespace platform
