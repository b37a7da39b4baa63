#include "observability/vocabulary/Identifier.h"
