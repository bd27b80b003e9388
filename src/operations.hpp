// The install engine of one target root: safe file-system primitives, the
// layout and engine records, the operation lock and log.
#pragma once

#include "operations_fs.hpp"
#include "operations_layout.hpp"
#include "operations_lock.hpp"
