#pragma once
#include "observability/vocabulary/Identifier.h"
