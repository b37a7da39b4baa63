#include "observability/Center.h"
#include "test_support/Temporary.h"
