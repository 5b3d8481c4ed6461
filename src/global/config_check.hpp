#pragma once
// What an operator should know about a configuration before the node runs with it: each
// problem as one line of text. `ferry -test` prints them with the settings in effect; a normal
// start logs each as one WARN record.
#include <string>
#include <vector>

#include "global/config.hpp"

namespace ferry {

// The problems of the configuration that loadConfig(path) gives (`s`, made from it): a file that cannot be
// loaded (so the environment is used), keys the file has that ferry does not know, keys it
// lacks whose empty value changes behaviour, user IDs that no client can match, and values that
// do not parse or fall outside their range, switches that are neither true nor false, and share
// link addresses that would break the links. `notes`, when given, gets what is worth knowing but
// changes nothing (a missing key whose documented default applies).
std::vector<std::string> configProblems(const std::string& path, const Settings& s,
                                        std::vector<std::string>* notes = nullptr);

// The settings in effect, one "Name = value" line each, as the node would run with them.
std::string effectiveSettings(const Settings& s);

// -test: loads as a start does, prints the settings and the problems, returns the exit status
// (0: no problem, 1: at least one). Nothing listens.
int runConfigTest(const std::string& path);

// A start: one WARN record per problem.
void warnConfigProblems(const std::string& path, const Settings& s);

}  // namespace ferry
