// The run's settings: the BASIL_SIM_ variables of the environment, overlaid
// by the faults file that BASIL_SIM_FAULTS_FILE names.  The file is read
// once per run, at the first setting asked for, so that a long-running
// caller whose environment never changes can have its tests switch faults
// between two of its runs.
#ifndef BASIL_SIM_SETTINGS_H
#define BASIL_SIM_SETTINGS_H

namespace sim {

// The value of `name` for this run: the faults file's line for it when the
// file has one, else the environment's; nullptr when neither sets it.
// Throws Error when the faults file is faulty (unreadable, a line that is
// not NAME=VALUE, a name basil-sim does not read).
const char *setting(const char *name);

} // namespace sim

#endif
