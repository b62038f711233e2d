// Placeholder until the plugin package names are interpreted.
