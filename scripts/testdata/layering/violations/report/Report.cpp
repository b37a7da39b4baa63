#include "observability/vocabulary/Identifier.h"
#include "domain/Thing.h"
#include "observability/tool/Tool.h"
