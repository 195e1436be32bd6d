/*
 * Reads random bytes from the kernel until the buffer is full and turns them into hex text on
 * request.
 */
#include "core/entropy.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vellacor::core {

void fill_entropy(void* buffer, std::size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  std::size_t got = 0;
  while (got < size) {
    // One call may return fewer bytes than asked, so the loop continues at p + got; an
    // interrupting signal (EINTR) is retried, other failures abort.
    ssize_t r = getrandom(p + got, size - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      std::fputs("failed to get random bytes\n", stderr);
      std::abort();
    }
    got += static_cast<std::size_t>(r);
  }
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  fill_entropy(raw.data(), raw.size());
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace vellacor::core
