#include "platform/audio/AudioOutput.h"
