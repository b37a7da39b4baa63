#include "domain/Thing.h"
#include "core/Clock.h"
