#pragma once
#include "core/Other.h"
#include "domain/Thing.h"
