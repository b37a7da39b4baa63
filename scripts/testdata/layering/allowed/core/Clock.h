#pragma once
#include "core/Other.h"
