#include "app/Main.h"
#include "observability/Center.h"
#include "Local.h"
