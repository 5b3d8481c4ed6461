#include "platform/flags.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/quote.hpp"

namespace ferry {
namespace {

// A name in back quotes in the usage text names the value in the listing (Go's UnquoteUsage);
// otherwise a string flag's value is called "string".
std::pair<std::string, std::string> unquoteUsage(const std::string& usage) {
  auto open = usage.find('`');
  if (open != std::string::npos) {
    auto close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      std::string text = usage.substr(0, open) + name + usage.substr(close + 1);
      return {name, text};
    }
  }
  return {"string", usage};
}

// Go's %q for the default shown in the listing.
std::string quoted(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

void writeStderr(std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

const std::string& FlagSet::addString(const std::string& name, std::string def, std::string usage) {
  auto [it, inserted] = flags_.try_emplace(name, Flag{def, def, std::move(usage)});
  if (!inserted) {
    std::string msg = program_ + " flag redefined: " + name + "\n";
    writeStderr(msg);
    std::abort();
  }
  return it->second.value;
}

const bool& FlagSet::addBool(const std::string& name, std::string usage) {
  const std::string& value = addString(name, "", std::move(usage));
  (void)value;
  Flag& f = flags_.find(name)->second;
  f.isBool = true;
  return f.on;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    auto [valueName, text] = unquoteUsage(flag.usage);
    if (flag.isBool && valueName == "string") valueName.clear();
    std::string entry = "  -" + name;
    if (!valueName.empty()) entry += " " + valueName;
    // Short entries (a one-letter flag without a value name) keep the usage on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    replaceAll(text, "\n", "\n    \t");
    entry += text;
    if (!flag.def.empty()) entry += " (default " + quoted(flag.def) + ")";
    out += entry + "\n";
  }
  return out;
}

FlagParseResult FlagSet::fail(std::string error) const {
  FlagParseResult r;
  r.kind = FlagParseResult::Kind::Failed;
  r.output = error + "\n" + usage();
  r.error = std::move(error);
  return r;
}

FlagParseResult FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  auto finish = [&] {
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      finish();
      return fail("bad flag syntax: " + s);
    }
    ++i;
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      finish();
      if (name == "help" || name == "h") {
        FlagParseResult r;
        r.kind = FlagParseResult::Kind::Help;
        r.output = usage();
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (it->second.isBool) {
      const std::string_view v = value;
      const bool isTrue = !hasValue || v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
      const bool isFalse = v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False";
      if (!isTrue && !isFalse) {
        finish();
        return fail("invalid boolean value " + quoted(value) + " for -" + name + ": parse error");
      }
      const bool parsed = isTrue;
      it->second.on = parsed;
      continue;
    }
    // A string flag always takes a value, even one that looks like a flag.
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) {
      finish();
      return fail("flag needs an argument: -" + name);
    }
    it->second.value = std::move(value);
  }
  finish();
  return {};
}

FlagParseResult FlagSet::parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int k = 1; k < argc; ++k) args.emplace_back(argv[k]);
  return parse(args);
}

void parseFlagsOrExit(FlagSet& flags, int argc, const char* const* argv) {
  auto r = flags.parse(argc, argv);
  if (r.kind == FlagParseResult::Kind::Ok) return;
  writeStderr(r.output);
  std::exit(r.exitStatus());
}

}  // namespace ferry
