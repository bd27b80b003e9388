// The install engine of one target root: safe file-system primitives, the
// layout and engine records, the operation lock and log, journaled
// transactions with their recovery, the status scan, prepare and remove.
#pragma once

#include "operations_files.hpp"
#include "operations_fs.hpp"
#include "operations_layout.hpp"
#include "operations_lock.hpp"
#include "operations_prepare.hpp"
#include "operations_recovery.hpp"
#include "operations_remove.hpp"
#include "operations_scan.hpp"
#include "operations_transaction.hpp"
