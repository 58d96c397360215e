// The clock of a link that has not been bound to a platform yet.
#pragma once
#include "platform/clock.h"

// A clock that only its own sleeps move: every wait of an unbound link ends once its time has
// been slept, at once and without blocking. Shared by every unbound link.
plat::Clock& UnboundClock();
