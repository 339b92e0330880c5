// The fixture's classes are header-only; this file gives their meta-objects a home.
#include "uifixture.h"
#include "fixturecontrol.h"
