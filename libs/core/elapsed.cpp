/*
 * Writes a duration as exact decimal text by trying the units from seconds down with integer
 * arithmetic only, so no digit is rounded.
 */
#include "core/elapsed.hpp"

#include <cstdint>
#include <fmt/format.h>
#include <string_view>

namespace vellacor::core {

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  const std::uint64_t ns = elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
  struct Unit {
    std::uint64_t size;
    int digits;
    std::string_view name;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}};
  for (const Unit& u : kUnits) {
    if (ns < u.size) continue;
    std::string out = fmt::format("{}", ns / u.size);
    if (const std::uint64_t frac = ns % u.size; frac != 0) {
      // Zero padding keeps the fraction's place: 1,000,001 ns leaves 1, padded to "000001", giving
      // 1.000001ms. A non-zero fraction also guarantees that the trimming loop stops.
      std::string digits = fmt::format("{:0{}}", frac, u.digits);
      while (digits.back() == '0') digits.pop_back();
      out += "." + digits;
    }
    return out + std::string(u.name);
  }
  return fmt::format("{}ns", ns);
}

}  // namespace vellacor::core
