// The runtime's one way to say a problem: a line on standard error, in one
// write, for what the program cannot see. The runtime never stops the
// program it records.
#pragma once

#include <string>

namespace ombrel::runtime {

// "ombrel: error: <what> '<value>': <cause>; <outcome>", newline-ended.
std::string report_line(const std::string& what, const std::string& value, const std::string& cause,
                        const char* outcome = "recording is off");
void report(const std::string& what, const std::string& value, const std::string& cause,
            const char* outcome = "recording is off");

}  // namespace ombrel::runtime
