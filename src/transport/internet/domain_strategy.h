#pragma once
#include <cstdint>

namespace vexlo::transport::internet {

// How a domain target is resolved before use.
enum class DomainStrategy : int32_t {
  AS_IS = 0,
  USE_IP = 1,
  USE_IP4 = 2,
  USE_IP6 = 3,
  USE_IP46 = 4,
  USE_IP64 = 5,
  FORCE_IP = 6,
  FORCE_IP4 = 7,
  FORCE_IP6 = 8,
  FORCE_IP46 = 9,
  FORCE_IP64 = 10,
};

}  // namespace vexlo::transport::internet
