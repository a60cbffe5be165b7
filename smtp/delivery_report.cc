/*
 * False for a report without results, though no recipient was refused.
 */
#include "smtp/delivery_report.h"

namespace quillpost {

bool DeliveryReport::AllAccepted() const {
  if (results.empty()) return false;
  for (const RecipientResult& result : results) {
    if (!result.accepted) return false;
  }
  return true;
}

}  // namespace quillpost
