#include "domain/testing/FakeThing.h"
