// The thirteen lanternforge.* settings, registered with the engine's settings
// registry by module start-up. Per-thread settings land in ExtensionGlobals,
// process-wide ones in lf::process_settings. Engine-facing.
#pragma once

namespace lf {

// Registers the settings table for the module; each handler runs once with
// the configured or default value.
void register_settings(int module_type, int module_number);

// Removes the module's settings from the registry.
void unregister_settings(int module_type, int module_number);

}  // namespace lf
