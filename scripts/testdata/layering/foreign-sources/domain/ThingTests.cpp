#include "domain/testing/FakeThing.h"
#include "test_support/Temporary.h"
