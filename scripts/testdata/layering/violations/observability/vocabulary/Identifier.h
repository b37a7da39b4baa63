#pragma once
#include "core/Clock.h"
#include "observability/Center.h"
