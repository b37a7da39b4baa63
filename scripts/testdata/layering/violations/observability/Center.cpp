#  include "observability/Center.h"
#include "core/Clock.h"
