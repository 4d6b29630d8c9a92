#pragma once
// Process-start registration of every engine package: record types, creators, protocol
// settings tables and document section builders. Call once before building any engine
// (repeated calls do nothing). A registration failure is a programming error and ends the
// process.
//
// A new package adds one line to the list in register_all.cpp, calling its own
// `Status Register()` (see common/registry.h).
namespace vexlo::cmd {

void RegisterAll();

}  // namespace vexlo::cmd
