// A synthetic machine description shaped like the largest systems.
#ifndef BASIL_SIM_GENERATE_H
#define BASIL_SIM_GENERATE_H

#include <cstdint>
#include <string>

namespace sim {

// The JSON text of an N-node machine with the given engine version.
std::string generate_machine(uint32_t nodes, const std::string &engine);

} // namespace sim

#endif
