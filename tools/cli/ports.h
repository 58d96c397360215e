// The device behind each port name the user gave: symlinks (by-id names, a simulated
// scanner's link) resolved, so that a device named twice is caught before anything is opened.
#pragma once

#include <string>
#include <vector>

namespace cli {

// The real path of the node the port names; the port itself when it cannot be resolved.
std::string RealDevice(const std::string& port);

// A sentence naming the first device given twice (by two names or by one twice), or empty.
std::string DuplicateDevice(const std::vector<std::string>& ports, const std::vector<std::string>& devices);

// The ports as they can be pasted back on a command line: "--port A --port B" (quoted where
// a name needs it).
std::string PortArguments(const std::vector<std::string>& ports);

} // namespace cli
