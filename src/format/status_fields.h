// Fields of a status block as the commands print them; shared by the comma
// form and the template form.
#pragma once

#include <cstdint>

#include "larkway/larkway_raveder.h"

namespace larkway::status_fields {

inline constexpr uint32_t kLocated = 1u << 0;
inline constexpr uint32_t kAccOn = 1u << 1;
inline constexpr uint32_t kHistory = 1u << 15;
inline constexpr uint32_t kPositionInvalid = 1u << 18;  // in statusFlags2

inline uint32_t SpeedTenths(const StatusBlock& s) { return s.speedFuel & 0x3FFF; }
inline uint32_t Fuel(const StatusBlock& s) { return s.speedFuel >> 14; }
inline uint32_t Direction(const StatusBlock& s) { return s.directionWord & 0x1FF; }

}  // namespace larkway::status_fields
