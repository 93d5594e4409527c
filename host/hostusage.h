// The program's own command-line help: "--help" lists every option the host
// and its modules read, one line each; "--version" prints the version from
// the executable's version data.
#pragma once

#include <string>

// The usage text: a synopsis, one line per option, the exit codes.
std::string HostUsage_Text(const char *program);
// "<ProductName> <ProductVersion>" from the executable's version data, the
// host's own version when the data has none.
std::string HostUsage_VersionText();
