#include "esqlite.h"

namespace Esqlite {
void registerDriver()
{
}
} // namespace Esqlite
