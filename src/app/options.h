// Command-line options in the usual style of this program: one or two leading dashes, a value
// after "=" or as the next argument, flags switched on by their bare name or given =true/false.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace app {

// The vendor's support service, used when neither -server nor ORVANE_SERVER names one.
inline constexpr const char* kDefaultServer = "https://connect.orvane.com";

class Options {
 public:
  explicit Options(std::string program) : program_(std::move(program)) {}

  void addString(const std::string& name, std::string def, std::string usage);
  void addBool(const std::string& name, std::string usage);
  void addInt(const std::string& name, std::int64_t def, std::string usage);

  enum class Outcome { Ok, Help, Error };
  // Parses argv[1..]; on Error the message is in error(). Arguments after the options are left.
  Outcome parse(const std::vector<std::string>& args);
  const std::string& error() const { return error_; }
  std::string usage() const;

  const std::string& str(const std::string& name) const { return opts_.at(name).s; }
  bool flag(const std::string& name) const { return opts_.at(name).b; }
  std::int64_t integer(const std::string& name) const { return opts_.at(name).i; }

 private:
  struct Opt {
    enum Kind { String, Bool, Int } kind;
    std::string usage;
    std::string def;
    std::string s;
    bool b = false;
    std::int64_t i = 0;
  };
  std::string program_;
  std::map<std::string, Opt> opts_;
  std::string error_;
};

// Runs the parser the way the programs do: on Error prints the error and the usage to standard
// error and exits 2; on Help prints the usage and exits 0.
void parseOrExit(Options& o, int argc, char** argv);

// The variable's value trimmed of surrounding white space, or the fallback when that is empty.
std::string envOr(const char* name, const std::string& fallback);

}  // namespace app
