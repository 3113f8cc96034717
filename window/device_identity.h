// The rules for reading device identities live below the window, beside the
// window-set file that names device profiles with them.
#pragma once

#include "instances/device_identity.h"
