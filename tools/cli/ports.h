// The device behind each port name the user gave: symlinks (by-id names, a simulated
// scanner's link) resolved, so that a device named twice is caught before anything is opened.
#pragma once

#include <string>
#include <vector>

namespace cli {

// The real path of the node the port names; the port itself when it cannot be resolved
// (ports_posix.cpp; ports_win32.cpp: the COM port's own name, COM12 of \\.\com12).
std::string RealDevice(const std::string& port);
// Two paths name one device node (on Linux, the same character device).
bool SameNode(const std::string& a, const std::string& b);

// A sentence naming the first device given twice (by two names or by one twice), or empty.
std::string DuplicateDevice(const std::vector<std::string>& ports, const std::vector<std::string>& devices);

// The ports as they can be pasted back on a command line: "--port A --port B" (quoted where
// a name needs it).
std::string PortArguments(const std::vector<std::string>& ports);

} // namespace cli
