// The screen's code page lives in base (base/cp437.h), so that the flags can
// use it without the console; this header forwards to it.
#pragma once

#include "base/cp437.h"
