#pragma once

#include "app/run.h"

namespace quillpost {

/// Delivers the prepared message to every selected recipient. Errors before the connection
/// (a server name that does not resolve, say) print the two lines of delivery errors. True only
/// when every selected recipient's message was accepted.
bool DeliverAll(Run& run);

}  // namespace quillpost
