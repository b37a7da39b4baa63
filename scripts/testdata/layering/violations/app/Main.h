#pragma once
#include "domain/Thing.h"
