#pragma once

// The "ESQLITE" SQL driver: SQLite with its file encrypted under a password (SQLCipher).
namespace Esqlite {
// Registers the driver with the SQL module under the name "ESQLITE". Safe to call repeatedly.
void registerDriver();
} // namespace Esqlite
