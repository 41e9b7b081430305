#include "app/options.h"

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/environ.h"
#include "util/text.h"

namespace app {

void Options::addString(const std::string& name, std::string def, std::string usage) {
  Opt o{Opt::String, std::move(usage), def, def};
  opts_[name] = o;
}

void Options::addBool(const std::string& name, std::string usage) {
  Opt o{Opt::Bool, std::move(usage), "false", ""};
  opts_[name] = o;
}

void Options::addInt(const std::string& name, std::int64_t def, std::string usage) {
  Opt o{Opt::Int, std::move(usage), std::to_string(def), ""};
  o.i = def;
  opts_[name] = o;
}

namespace {

bool parseBool(const std::string& v, bool* out) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto* y : yes)
    if (v == y) return *out = true, true;
  for (auto* n : no)
    if (v == n) return *out = false, true;
  return false;
}

bool parseInt(const std::string& v, std::int64_t* out) {
  if (v.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long x = std::strtoll(v.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || std::isspace(static_cast<unsigned char>(v[0]))) return false;
  *out = x;
  return true;
}

}  // namespace

Options::Outcome Options::parse(const std::vector<std::string>& args) {
  for (std::size_t k = 0; k < args.size(); k++) {
    const std::string& a = args[k];
    if (a.size() < 2 || a[0] != '-') return Outcome::Ok;  // first non-option ends the options
    std::size_t dashes = (a[1] == '-') ? 2 : 1;
    if (dashes == 2 && a.size() == 2) return Outcome::Ok;  // "--" ends them too
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "bad flag syntax: " + a;
      return Outcome::Error;
    }
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = opts_.find(name);
    if (it == opts_.end()) {
      if (name == "help" || name == "h") return Outcome::Help;
      error_ = "flag provided but not defined: -" + name;
      return Outcome::Error;
    }
    Opt& o = it->second;
    if (o.kind == Opt::Bool) {
      if (hasValue) {
        if (!parseBool(value, &o.b)) {
          error_ =
              "invalid boolean value " + util::quote(value) + " for -" + name + ": parse error";
          return Outcome::Error;
        }
      } else {
        o.b = true;
      }
      continue;
    }
    if (!hasValue) {
      if (k + 1 >= args.size()) {
        error_ = "flag needs an argument: -" + name;
        return Outcome::Error;
      }
      value = args[++k];
    }
    if (o.kind == Opt::String) {
      o.s = value;
    } else if (!parseInt(value, &o.i)) {
      error_ = "invalid value " + util::quote(value) + " for flag -" + name + ": parse error";
      return Outcome::Error;
    }
  }
  return Outcome::Ok;
}

std::string Options::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, o] : opts_) {
    std::string line = "  -" + name;
    if (o.kind == Opt::String) line += " string";
    if (o.kind == Opt::Int) line += " int";
    line += (line.size() <= 4) ? "\t" : "\n    \t";
    line += o.usage;
    if (o.kind == Opt::String && !o.def.empty()) line += " (default " + util::quote(o.def) + ")";
    if (o.kind == Opt::Int && o.def != "0") line += " (default " + o.def + ")";
    out += line + "\n";
  }
  return out;
}

void parseOrExit(Options& o, int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (o.parse(args)) {
    case Options::Outcome::Ok:
      return;
    case Options::Outcome::Help: {
      std::string u = o.usage();
      std::fwrite(u.data(), 1, u.size(), stderr);
      std::exit(0);
    }
    case Options::Outcome::Error: {
      std::string u = o.error() + "\n" + o.usage();
      std::fwrite(u.data(), 1, u.size(), stderr);
      std::exit(2);
    }
  }
}

std::string envOr(const char* name, const std::string& fallback) {
  std::string t = util::trimSpace(platform::getEnv(name));
  return t.empty() ? fallback : t;
}

}  // namespace app
