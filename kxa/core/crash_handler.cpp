// Implemented by its own change; nothing here yet.
