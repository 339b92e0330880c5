// The stand-ins are header-only; this file gives their meta-objects a home.
#include "fakeengines.h"
