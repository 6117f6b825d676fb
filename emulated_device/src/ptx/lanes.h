// Moved into ptx/family.h; include that instead.
#pragma once

#include "ptx/family.h"
