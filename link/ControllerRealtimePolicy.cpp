#include "link/ControllerRealtimePolicy.h"
