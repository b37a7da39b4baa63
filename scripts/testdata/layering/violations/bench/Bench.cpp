#include "app/Main.h"
#include "test_support/Temporary.h"
