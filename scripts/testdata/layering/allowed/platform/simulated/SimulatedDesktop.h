#pragma once

#include "platform/desktop/Processes.h"
