// The process logger: "YYYY/MM/DD HH:MM:SS message\n" in local time, each line one write.
#pragma once

#include <string_view>

namespace tw::log {

// Every later line goes to fd instead of standard error. The descriptor is never closed.
void redirect(int fd);

void line(std::string_view message);

}  // namespace tw::log
