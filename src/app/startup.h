// The process-wide settings the program makes once, at start-up, before
// anything else runs: the signals it ignores (base/signals.h, where the whole
// signal policy is written down).
#pragma once

#include "base/signals.h"
