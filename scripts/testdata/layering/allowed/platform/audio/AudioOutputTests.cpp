#include "platform/audio/AudioOutput.h"

#include "platform/desktop/Processes.h"
