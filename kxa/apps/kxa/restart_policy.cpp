// Placeholder until the supervisor's restart rules are built.
