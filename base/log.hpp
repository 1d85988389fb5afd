// The process logger: "YYYY/MM/DD HH:MM:SS message\n" in local time, each line one write.
#pragma once

#include <string>
#include <string_view>

namespace tw::log {

// Every later line goes to fd instead of standard error. The descriptor is never closed.
void redirect(int fd);

// Opens `path` for appending (created when missing, owner-only on POSIX systems) and sends every
// later line there. Never through a symbolic link or other reparse point: a privileged service
// would append wherever the link points. False when the file cannot be opened.
bool redirect_to_file(const std::string& path);

void line(std::string_view message);

}  // namespace tw::log
