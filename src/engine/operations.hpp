// The install engine of one target root: safe file-system primitives, the
// layout and engine records, the operation lock and log, journaled
// transactions with their recovery, the status scan, prepare and remove.
#pragma once

#include "fs/tree.hpp"
#include "fs/file_system.hpp"
#include "engine/layout.hpp"
#include "engine/lock.hpp"
#include "engine/prepare.hpp"
#include "engine/recovery.hpp"
#include "engine/remove.hpp"
#include "engine/scan.hpp"
#include "engine/transaction.hpp"
