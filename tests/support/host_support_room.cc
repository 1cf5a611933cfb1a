// Keeps the library non-empty while the room is being filled.
