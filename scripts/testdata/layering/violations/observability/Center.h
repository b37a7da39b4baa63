#pragma once
#include "observability/vocabulary/Identifier.h"
#include "platform/audio/AudioOutput.h"
