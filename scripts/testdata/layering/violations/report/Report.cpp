#include "observability/vocabulary/Identifier.h"
#include "domain/Thing.h"
