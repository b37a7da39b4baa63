#pragma once

#include <vector>

#include "core/Clock.h"
