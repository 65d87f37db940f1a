#pragma once
// The hooks through which lower parts of the core report to telemetry without depending on it:
// the discovery and effect-usage events of the device manager, and the faults caught on
// extension threads. `init_telemetry` installs them; until then those events go nowhere, as
// every event does while telemetry is off.

namespace velkora::telemetry {

// Installs both hooks (again: replaces them with equal ones).
void install_telemetry_hooks();

}  // namespace velkora::telemetry
