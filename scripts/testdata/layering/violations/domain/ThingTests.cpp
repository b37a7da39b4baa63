#include "domain/Thing.h"
#include "test_support/Temporary.h"
#include "app/Main.h"
