#include "platform/processes/ProcessList.h"

#include "core/Clock.h"
