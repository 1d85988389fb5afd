#include "base/log.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <filesystem>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace tw::log {
namespace {

std::mutex mu;
int out_fd = 2;  // standard error

#ifdef _WIN32
int open_log(const std::string& path) {
  std::wstring wpath;
  try {
    // Paths are UTF-8, as everywhere else in the program.
    wpath = std::filesystem::path(std::u8string(path.begin(), path.end())).wstring();
  } catch (const std::exception&) {
    return -1;
  }
  // Append-only access makes every write land at the end, whoever else writes the file.
  HANDLE h = ::CreateFileW(wpath.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  // With the flag above a link is opened as itself rather than followed; refuse it then.
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) ||
      (tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    ::CloseHandle(h);
    return -1;
  }

  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) ::CloseHandle(h);
  return fd;
}

void local_time(std::time_t now, std::tm& out) {
  ::localtime_s(&out, &now);
}

// Straight to the handle: the runtime's text mode would turn "\n" into "\r\n" and split a
// line into several writes.
long write_some(int fd, const char* p, std::size_t n) {
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  DWORD done = 0;
  if (h == INVALID_HANDLE_VALUE || !::WriteFile(h, p, static_cast<DWORD>(n), &done, nullptr))
    return -1;
  return static_cast<long>(done);
}
#else
int open_log(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

void local_time(std::time_t now, std::tm& out) {
  ::localtime_r(&now, &out);
}

long write_some(int fd, const char* p, std::size_t n) {
  return ::write(fd, p, n);
}
#endif

}  // namespace

void redirect(int fd) {
  std::lock_guard lock(mu);
  out_fd = fd;
}

bool redirect_to_file(const std::string& path) {
  int fd = open_log(path);
  if (fd < 0) return false;
  redirect(fd);  // stays open until the process ends
  return true;
}

void line(std::string_view message) {
  std::tm local{};
  local_time(std::time(nullptr), local);
  char stamp[32];
  std::size_t len = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string text;
  text.reserve(len + message.size() + 1);
  text.append(stamp, len).append(message).push_back('\n');

  std::lock_guard lock(mu);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    long n = write_some(out_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace tw::log
