#pragma once

#include "platform/audio/AudioOutput.h"
