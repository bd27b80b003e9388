// Recovery of interrupted transactions: before anything else looks at a root,
// every transaction directory left behind is either found finished and
// deleted, or rolled back from its journal and deleted. Recovery never rolls a
// transaction forward.
#pragma once

#include "base/models.hpp"
#include "engine/layout.hpp"

namespace brelix {

// Handles every directory in .brelix-installer/transactions, in listing
// order; the first failure ends the call and leaves that directory (and the
// ones after it) in place. The caller holds the root's operation lock.
Result<void> recover_pending_transactions(const InstallerCore& core);

}  // namespace brelix
