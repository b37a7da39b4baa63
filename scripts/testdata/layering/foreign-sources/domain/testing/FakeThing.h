#pragma once
#include "domain/Thing.h"
#include "test_support/Temporary.h"
