// Keeps the interface headers compiled on their own.
#include "vfs/meter.h"
#include "vfs/perms.h"
