#include "observability/vocabulary/Identifier.h"
#include "core/Other.h"
