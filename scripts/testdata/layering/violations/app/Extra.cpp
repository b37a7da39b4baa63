#include "app/Main.h"
#include "gadgets/Gadget.h"
