// Phone times: the phone's databases count seconds from 2001-01-01 UTC; the page wants milliseconds
// since 1970-01-01 UTC. The arithmetic stays on doubles, as the records carry reals.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace zeva::celular {

// Seconds from 1970-01-01 to 2001-01-01 UTC.
inline constexpr double kSegundosAte2001 = 978307200.0;

inline double ms_desde_1970(double segundos_desde_2001) { return (segundos_desde_2001 + kSegundosAte2001) * 1000.0; }

inline std::optional<double> ms_desde_1970(std::optional<double> segundos_desde_2001) {
  if (!segundos_desde_2001) return std::nullopt;
  return ms_desde_1970(*segundos_desde_2001);
}

// A phone timestamp turned into a whole number for keys: truncated toward zero, 0 for NaN, clamped to
// the 64-bit range (a plain cast of an out-of-range double is undefined).
inline int64_t inteiro_truncado(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace zeva::celular
