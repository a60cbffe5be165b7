#pragma once

#include <memory>
#include <string>

#include "smtp/sasl.h"

namespace quillpost {

/// A client from GNU SASL for one of the password mechanisms it has (SCRAM-SHA-256-PLUS,
/// SCRAM-SHA-256, SCRAM-SHA-1, PLAIN, LOGIN). Null, with `error` saying why, when the library
/// cannot start it (a -PLUS mechanism without channel binding, say).
std::unique_ptr<SaslClient> NewGsaslClient(const std::string& mechanism, const SaslLogin& login,
                                           std::string& error);

}  // namespace quillpost
