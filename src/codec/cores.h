// How many CPUs the encoders may count on: the ones this process may run on
// (taskset, cgroups), not the machine's.
#pragma once

namespace zorvane {

int usableCores();

}  // namespace zorvane
